#!/usr/bin/env bash
# Builds the fuzz tree (clang 16, libFuzzer with ASan and UBSan) and runs the named harnesses,
# default all, one after another, each for N seconds (default 60) on a copy of its seed corpus
# in the build directory. Prints each harness's execution count; a crash fails the script and
# leaves its input in the build directory.
# Usage: scripts/fuzz.sh [--seconds N] [name ...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=60
if [[ "${1:-}" == "--seconds" ]]; then
  seconds=$2
  shift 2
fi
scripts/install-deps.sh --fuzz
fuzz_dir="${VANTREL_BUILD_DIR:-build}-fuzz"
cmake -S . -B "$fuzz_dir" -G Ninja -DVANTREL_FUZZ=ON -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16 >/dev/null
cmake --build "$fuzz_dir" -j 2

names=("$@")
if ((${#names[@]} == 0)); then
  mapfile -t names < <(ctest --test-dir "$fuzz_dir" -N -L fuzz | sed -n 's/^ *Test *#[0-9]*: fuzz\.//p')
fi
status=0
for name in "${names[@]}"; do
  fuzz/run-fuzzer.sh "$fuzz_dir/fuzz/"*/"$name" "fuzz/corpus/$name" "$fuzz_dir/fuzz-work/$name" "$seconds" || status=1
done
exit "$status"
