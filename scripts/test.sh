#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs the whole test suite, then builds the
# fuzz tree (clang 16) and runs every fuzz harness briefly (ctest label `fuzz`, two at a time).
# The tests run in a private network namespace that has only the loopback interface, so no test
# can reach any other address.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --test
if [[ -f viewer/package-lock.json ]]; then
  (cd viewer && npm ci --no-audit --no-fund --loglevel=error)
fi

build_dir=${VANTREL_BUILD_DIR:-build}
fuzz_dir=${build_dir}-fuzz
# Where ccache is installed, compilations are reused, also by other clones of the tree (paths are
# taken relative to it).
launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR=$PWD
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >/dev/null
cmake --build "$build_dir" -j "$(nproc)"
cmake -S . -B "$fuzz_dir" -G Ninja -DVANTREL_FUZZ=ON -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16 "${launcher[@]}" >/dev/null
cmake --build "$fuzz_dir" -j "$(nproc)"
fuzz_dir=$(cd "$fuzz_dir" && pwd)

exec unshare --net -- bash -c "ip link set lo up && cd '$build_dir' && ctest --output-on-failure --timeout 600 -j 2 \"\$@\" && cd '$fuzz_dir' && ctest --output-on-failure -L fuzz -j 2" ctest "$@"
