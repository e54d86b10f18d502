#!/usr/bin/env bash
# Runs one libFuzzer harness for a bounded time on a copy of its seed corpus, so that the
# repository is never written to. Crashes are kept in the work directory (crash-*, leak-*, ...)
# and fail the run. Prints the number of executions.
# Usage: run-fuzzer.sh HARNESS SEED_CORPUS WORK_DIR SECONDS
set -euo pipefail
harness=$1 seeds=$2 work=$3 seconds=$4
rm -rf "$work/corpus"
mkdir -p "$work/corpus"
if [[ -d "$seeds" ]]; then cp -r "$seeds/." "$work/corpus/"; fi
log="$work/fuzz.log"
status=0
"$harness" -max_total_time="$seconds" -workers=1 -jobs=1 -print_final_stats=1 \
  -artifact_prefix="$work/" "$work/corpus" >"$log" 2>&1 || status=$?
# With -jobs, libFuzzer writes the job's own output next to the current directory.
for job_log in fuzz-0.log "$work"/fuzz-0.log; do
  if [[ -f "$job_log" ]]; then cat "$job_log" >>"$log"; rm -f "$job_log"; fi
done
executions=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | tail -1 | grep -o '[0-9]*$' || true)
echo "$(basename "$harness"): ${executions:-?} executions in ${seconds}s"
if [[ $status -ne 0 ]] || ls "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-* >/dev/null 2>&1; then
  tail -n 60 "$log"
  echo "$(basename "$harness"): FAILED (artifacts in $work)"
  exit 1
fi
