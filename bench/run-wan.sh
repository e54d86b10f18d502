#!/usr/bin/env bash
# Builds and runs the wan benchmark (bench/README.md, "Streams over limited links") and prints its
# goal lines at the end. Arguments go to vantrel_wan_bench, e.g.
#   bench/run-wan.sh --host /path/to/vantrel-host --server /path/to/vantrel-signaling --label before
#   bench/run-wan.sh --cells 8/20/0,8/20/1,2/60+-5/1 --content still --client aiortc
#   bench/run-wan.sh --grid      (every cell, content and client: hours)
# Needs root: it makes network namespaces, emulated links between them (rate, one-way delay,
# jitter, loss), and deletes them again. The traffic stays inside those namespaces
# (198.18.2.0/24). The benchmark stops everything it starts by process id, also on Ctrl-C; its
# child processes die with it if it is killed.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${VANTREL_BUILD_DIR:-build}

scripts/install-deps.sh --test
if [[ -f viewer/package-lock.json && ! -d viewer/node_modules/playwright-core ]]; then
  (cd viewer && npm ci --no-audit --no-fund --loglevel=error)
fi
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" -j 2 --target vantrel_wan_bench

log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
"$build_dir/bench/vantrel_wan_bench" "$@" 2>&1 | tee "$log" || status=$?

echo
echo "== summary"
grep '^SUMMARY ' "$log" | sed 's/^SUMMARY //'
exit "$status"
