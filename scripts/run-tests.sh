#!/usr/bin/env bash
# Installs what is missing, builds the sanitizer configuration and runs the
# whole test suite (unit, integration, ui, e2e and package labels).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
if [[ -x scripts/fetch-models.sh ]]; then
  scripts/fetch-models.sh || echo "run-tests: model fetch failed; model tests will be skipped"
fi
scripts/build.sh asan
# The package test packs and checks the release build; build it here, before
# the tests run side by side, so the test itself stays short. A run that picks
# its own tests (arguments for ctest) skips this; the package test, if picked,
# builds what it needs.
if [[ $# -eq 0 && -x scripts/package.sh ]]; then
  scripts/package.sh --build-only --no-setup
fi
cd build/asan
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$(pwd)/../../scripts/lsan.supp:print_suppressions=0"
export QT_QPA_PLATFORM=offscreen
ctest --output-on-failure --timeout 600 -j "$(nproc 2>/dev/null || echo 2)" "$@"
