#!/usr/bin/env bash
# Configures (once) and builds one preset: scripts/build.sh [dev|asan|release|bench] [targets...]
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-dev}"
shift || true
if [[ ! -f "build/${preset}/build.ninja" ]]; then
  cmake --preset "${preset}"
fi
jobs=$(nproc 2>/dev/null || echo 2)
if [[ $# -gt 0 ]]; then
  cmake --build --preset "${preset}" -j "${jobs}" --target "$@"
else
  cmake --build --preset "${preset}" -j "${jobs}"
fi
