#!/usr/bin/env bash
# Builds the Debian packages of the client (`ovira`) and of the reference
# examination server (`ovira-exam-server`) with CPack from the release preset,
# then checks them (scripts/check-packages.sh: lintian, contents, install,
# upgrade, removal and purge in a throw-away root).
#
#   scripts/package.sh [--no-check] [--build-only] [--no-setup]
#
# The packages land in build/release/packages/. --build-only configures and
# builds the release tree and stops (the test suite does this before its
# tests, so the package test only packs and checks); --no-setup skips
# installing build dependencies and fetching models (done already). Extra
# configure arguments (a compiler launcher, say) come from OVIRA_CMAKE_ARGS.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
check=1
pack=1
setup=1
for arg in "$@"; do
  case "$arg" in
    --no-check) check=0 ;;
    --build-only) pack=0 ;;
    --no-setup) setup=0 ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "package: unknown argument $arg" >&2; exit 2 ;;
  esac
done

if [[ $setup -eq 1 ]]; then
  scripts/install-deps.sh
  # The models a package may carry come from models/ (fetched, checksummed).
  if [[ -x scripts/fetch-models.sh ]]; then
    scripts/fetch-models.sh || echo "package: model fetch failed; the package carries the models present"
  fi
fi

export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export CCACHE_NOHASHDIR=1

# Debian's hardening flags (stack protector, fortified functions, full
# RELRO, immediate binding); no debug information: the package is stripped
# and the build stays as fast as a plain release build.
export DEB_BUILD_MAINT_OPTIONS="hardening=+all"
strip_debug() { tr ' ' '\n' | grep -v -e '^-g$' -e '^-ffile-prefix-map=' | tr '\n' ' ' | sed 's/ *$//'; }
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS | strip_debug)"
ldflags="$(dpkg-buildflags --get LDFLAGS)"

start=$(date +%s)
# shellcheck disable=SC2086  # OVIRA_CMAKE_ARGS is a list of arguments
cmake --preset release -DOVIRA_PACKAGING=ON -DOVIRA_BUILD_BENCH=OFF -DCMAKE_INSTALL_PREFIX=/usr \
  -DOVIRA_INSTALL_SUBDIR=lib/ovira -DOVIRA_DATA_SUBDIR=share/ovira -DOVIRA_SYSTEM_CA_BUNDLE=ON \
  "-DCMAKE_CXX_FLAGS=${cxxflags}" "-DCMAKE_EXE_LINKER_FLAGS=${ldflags}" ${OVIRA_CMAKE_ARGS:-} >/dev/null
cmake --build --preset release -j "$(nproc 2>/dev/null || echo 2)"
built=$(date +%s)
if [[ $pack -eq 0 ]]; then
  echo "package: release tree built in $((built - start)) s"
  exit 0
fi

rm -rf build/release/packages
(cd build/release && cpack -G DEB --config CPackConfig.cmake)
packed=$(date +%s)
echo "package: built in $((built - start)) s, packed in $((packed - built)) s:"
ls -l build/release/packages/*.deb

if [[ $check -eq 1 ]]; then
  scripts/check-packages.sh build/release/packages
fi
