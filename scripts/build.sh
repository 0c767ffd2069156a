#!/usr/bin/env bash
# Configures (once) and builds one preset: scripts/build.sh [dev|asan|release|bench] [targets...]
set -euo pipefail
cd "$(dirname "$0")/.."
# Paths inside the checkout are hashed relative to it, so a fresh clone in
# another folder is still served from the compiler cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(pwd)}"
export CCACHE_NOHASHDIR=1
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
