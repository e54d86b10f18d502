#!/usr/bin/env bash
# Builds and runs the streaming engine's benchmarks and prints one summary line per figure (see
# bench/README.md). Everything runs in a private network namespace that has only the loopback
# interface, and in a private PID namespace, so that nothing a benchmark starts (Xvfb, openbox,
# test windows, aiortc clients, ffmpeg) can outlive the run even if a benchmark is killed; the
# benchmarks themselves stop what they start by process id.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${VANTREL_BUILD_DIR:-build}
benches=(capture_encode client_cpu stalled_client_memory media_clients_memory)

if [[ "${VANTREL_BENCH_NAMESPACED:-}" != 1 ]]; then
  scripts/install-deps.sh --test
  cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build_dir" -j 2 --target vantrel_streaming_benches
  VANTREL_BENCH_NAMESPACED=1 exec unshare --net --pid --fork --mount-proc -- "$0" "$@"
fi

ip link set lo up
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
for bench in "${benches[@]}"; do
  echo "== vantrel_${bench}_bench"
  if ! "$build_dir/bench/vantrel_${bench}_bench" 2>&1 | tee -a "$log"; then
    echo "vantrel_${bench}_bench failed"
    status=1
  fi
done

echo
echo "== summary"
grep '^SUMMARY ' "$log" | sed 's/^SUMMARY //'
exit "$status"
