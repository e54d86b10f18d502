#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang-16, ${VANTREL_BUILD_DIR:-build}-fuzz) and runs the named
# ones (default: all), one after another, each for N seconds (default 60) on one core, starting
# from a copy of its seed corpus (fuzz/corpus/<name>/). Prints each harness's execution count;
# inputs that crash a harness are kept in the build tree and fail the script.
#
#   scripts/fuzz.sh [--seconds N] [name ...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
names=()
while (($#)); do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    -h|--help) sed -n '2,8p' "$0"; exit 0 ;;
    *) names+=("$1"); shift ;;
  esac
done

scripts/install-deps.sh --fuzz
build_dir=${VANTREL_BUILD_DIR:-build}-fuzz
cmake -S . -B "$build_dir" -G Ninja -DVANTREL_FUZZ=ON \
  -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16 >/dev/null
cmake --build "$build_dir" -j 2

if ((${#names[@]} == 0)); then
  mapfile -t names < <(cd fuzz/corpus && ls)
fi
status=0
for name in "${names[@]}"; do
  harness=$(find "$build_dir/fuzz" -type f -name "$name" -perm -u+x | head -n 1)
  if [[ -z "$harness" ]]; then
    echo "no harness named $name" >&2
    status=1
    continue
  fi
  work="$build_dir/fuzz-runs/$name"
  rm -rf "$work/corpus"
  mkdir -p "$work/corpus" "$work/artifacts"
  cp -R "fuzz/corpus/$name/." "$work/corpus/"
  echo "== $name: ${seconds}s"
  if "$harness" -max_total_time="$seconds" -workers=1 -jobs=1 -print_final_stats=1 \
       -artifact_prefix="$work/artifacts/" "$work/corpus" >"$work/output.txt" 2>&1; then
    echo "$name: $(grep -o 'number_of_executed_units: [0-9]*' "$work/output.txt" | awk '{print $2}') executions, no crash"
  else
    echo "$name: CRASH; inputs in $work/artifacts/, output in $work/output.txt"
    tail -n 30 "$work/output.txt"
    status=1
  fi
done
exit "$status"
