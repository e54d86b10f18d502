#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs the whole test suite.
# The tests run in a private network namespace that has only the loopback interface, so no test
# can reach any other address.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --test
if [[ -f viewer/package-lock.json ]]; then
  (cd viewer && npm ci --no-audit --no-fund --loglevel=error)
fi

build_dir=${VANTREL_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" -j "$(nproc)"

exec unshare --net -- bash -c "ip link set lo up && cd '$build_dir' && ctest --output-on-failure --timeout 600 -j 2 \"\$@\"" ctest "$@"
