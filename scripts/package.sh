#!/usr/bin/env bash
# Builds the Debian packages vantrel-host and vantrel-signaling from a Release build and writes
# them to build/packages/ (VANTREL_BUILD_DIR changes the build folder; a build already there,
# such as the test command's, is reused and only the programs and their manual pages are built).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

build_dir=${VANTREL_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" -j "$(nproc)" \
  --target vantrel-host vantrel-signaling vantrel_man_pages vantrel_package_changelog

out=$build_dir/packages
rm -rf "$out"
cpack --config "$build_dir/CPackConfig.cmake" -B "$out" >/dev/null
rm -rf "$out/_CPack_Packages"
ls -1 "$out"/*.deb
