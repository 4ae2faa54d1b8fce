#!/usr/bin/env bash
# Runs the whole test suite as a slow, busy 2-core machine would: `make test`
# pinned to two cores while CPU hogs spin on the same cores, then the tests
# again (without rebuilding) until one fails or every round has passed. A test
# that waits for a fixed time instead of for its condition fails here first.
#
#   scripts/test-under-load.sh              cores 0,1, two hogs, three rounds
#   CORES=2,3 HOGS=3 ROUNDS=5 scripts/test-under-load.sh
#   ONLY='browser|_live' scripts/test-under-load.sh   rounds of a ctest -R subset
#
# The build of `make test` runs under the same load, so a cold first run takes
# most of an hour; later runs reuse build/test and the compiler cache.
set -euo pipefail
cd "$(dirname "$0")/.."

cores=${CORES:-0,1}
hogs=${HOGS:-2}
rounds=${ROUNDS:-3}
only=${ONLY:-}
jobs=$(( $(echo "$cores" | tr ',' '\n' | wc -l) ))

command -v taskset >/dev/null || { echo "test-under-load: taskset missing (util-linux)" >&2; exit 1; }

pids=()
stop_hogs() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop_hogs EXIT INT TERM
for _ in $(seq "$hogs"); do
  taskset -c "$cores" bash -c 'while :; do :; done' &
  pids+=($!)
done
echo "test-under-load: $hogs CPU hogs on cores $cores; tests with $jobs jobs on the same cores"

start=$(date +%s)
taskset -c "$cores" make test JOBS="$jobs"
echo "test-under-load: round 1 (make test) passed after $(( $(date +%s) - start )) s"

filter=()
[ -n "$only" ] && filter=(-R "$only")
for round in $(seq 2 "$rounds"); do
  t=$(date +%s)
  (cd build/test && taskset -c "$cores" ctest --output-on-failure -j "$jobs" "${filter[@]}")
  echo "test-under-load: round $round passed after $(( $(date +%s) - t )) s"
done
echo "test-under-load: $rounds rounds passed in $(( $(date +%s) - start )) s"
