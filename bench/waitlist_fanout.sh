#!/usr/bin/env bash
# Load test of the waitlist's fan-out: one change makes every open page read
# the queue again. Prints the latencies, the rates and one ratio:
#   - the store's WaitlistSnapshot without the day's closed entries
#     (BM_SnapshotNoHistory_Store of bench/waitlist), as reads per second;
#   - through the whole web server, 208 listeners with their event streams
#     open: 200 ticket pages (one group each, each from its own visitor, GET
#     /api/public/fila/eventos and, on every "waitlist" event, GET
#     /api/public/fila/senha), 5 staff boards (one waiter each, signed in:
#     GET /api/fila/eventos, then GET /api/fila after a random 0-400 ms delay)
#     and 3 TV boards (the establishment's TV link, no PIN: GET
#     /api/tv/<link>/fila/events, then GET /api/tv/<link>/fila). The first
#     waiter makes 50 changes 2 seconds apart (adds a group at the desk,
#     cancels it). Per change, the time from its answer to the last re-read
#     answered (p50, p99), and the re-reads per second served while any was
#     in flight. The database is the store benchmark's seed
#     (bench/waitlist/waitlist_seed.h: 40 open entries, 200 closed today,
#     3,000 seated over 30 days), laid out around the current instant in a
#     real WAL file, with the 200 groups joined on top (so the queue holds 240
#     open entries while the store benchmark's holds 40; the server program
#     also times the store's snapshot on this file and it is printed beside).
#     The server runs in development mode on loopback with the guest
#     limiters' maxima raised (printed), the only differences from
#     production;
#   - GET /healthz bursts of the same size from the same Node process, to
#     show that the clients are not the bottleneck.
# The aims: p99 under 1 second for the 208 listeners, and re-reads at least
# 0.5 of the store's snapshot reads per second.
#
# Needs Node 20 (its fetch; no packages). SERVER_CPUS and CLIENT_CPUS
# (taskset lists, e.g. 2-5 and 6-7) pin the server and the clients.
# CHANGES, SPACING_MS, BOARD_DELAY_MS and HEALTH_BURSTS change the run
# (bench/waitlist_fanout.mjs). PROFILE=<seconds> records the server with
# perf from about 8 seconds after the clients start, and prints the largest
# costs by library and by function.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build/bench-waitlist-fanout}"
tickets=200
staff=5

if ! command -v node >/dev/null 2>&1; then
  echo "bench/waitlist_fanout.sh: node is missing (Node 20 or later)" >&2
  exit 1
fi

pin() {  # cpu list, command...
  local cpus="$1"
  shift
  if [ -n "$cpus" ]; then taskset -c "$cpus" "$@"; else "$@"; fi
}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANEL_SANITIZE=OFF -DCORVANEL_TESTS=OFF \
  -DCORVANEL_BENCH=ON >/dev/null
cmake --build "$build" --target corvanel_waitlist_fanout_bench_server waitlist_bench >/dev/null
build="$(cd "$build" && pwd)"
program="$build/bench/corvanel_waitlist_fanout_bench_server"

work="$(mktemp -d)"
server_pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The store's snapshot first, while nothing else runs: nanoseconds per read
# of BM_SnapshotNoHistory_Store.
pin "${SERVER_CPUS:-}" "$build/bench/waitlist/waitlist_bench" --benchmark_filter='BM_SnapshotNoHistory_Store$' \
  --benchmark_out="$work/snapshot.json" --benchmark_out_format=json >/dev/null 2>&1
snapshot_rate="$(python3 -c 'import json,sys
b = [x for x in json.load(open(sys.argv[1]))["benchmarks"] if x["name"] == "BM_SnapshotNoHistory_Store"][0]
scale = {"ns": 1e9, "us": 1e6, "ms": 1e3, "s": 1}[b["time_unit"]]
print("%.0f" % (scale / b["real_time"]))' "$work/snapshot.json")"

# The server; it serves until its standard input closes. In development mode
# it reads its templates and icons below the project root.
cd "$root"
mkdir -p "$work/db"
mkfifo "$work/stdin"
# Started as a simple command, so that $! is the server itself (taskset
# execs it), which the profile records.
server=("$program" serve "$work/db" "$tickets" "$staff")
if [ -n "${SERVER_CPUS:-}" ]; then server=(taskset -c "$SERVER_CPUS" "${server[@]}"); fi
"${server[@]}" <"$work/stdin" >"$work/server.out" 2>"$work/server.log" &
server_pid=$!
exec 3>"$work/stdin"
addr=""
for _ in $(seq 600); do
  addr="$(grep -E '^127\.0\.0\.1:[0-9]+$' "$work/server.out" || true)"
  [ -n "$addr" ] && break
  if ! kill -0 "$server_pid" 2>/dev/null; then
    cat "$work/server.log" >&2
    exit 1
  fi
  sleep 0.1
done
[ -n "$addr" ] || { echo "bench/waitlist_fanout.sh: the server did not start" >&2; exit 1; }

echo "guest limiters' maxima per minute: $(sed -n 's/^maxima //p' "$work/server.out")"
echo "TV link: tv_require_pin=$(sed -n 's/^tv .* require_pin=//p' "$work/server.out")"
grep '^seed: ' "$work/server.log" || true
run_snapshot="$(sed -n 's/^snapshot //p' "$work/server.out")"
run_ns="${run_snapshot##*ns=}"
echo "pinned: server ${SERVER_CPUS:-not pinned}, clients ${CLIENT_CPUS:-not pinned}"
printf '%-64s %12s\n' "store snapshot without history (bench/waitlist, 40 open)" "$snapshot_rate/s"
run_open="$(echo "$run_snapshot" | sed -n 's/^open=\([0-9]*\) .*/\1/p')"
printf '%-64s %12s\n' "store snapshot without history on this run's file ($run_open open)" \
  "$(awk -v ns="$run_ns" 'BEGIN { printf "%.0f/s", 1e9 / ns }')"

perf_pid=""
if [ -n "${PROFILE:-}" ]; then
  (sleep 8 && perf record -g -o "$work/perf.data" -p "$server_pid" -- sleep "$PROFILE" >/dev/null 2>&1) &
  perf_pid=$!
fi
status=0
SNAPSHOT_RATE="$snapshot_rate" pin "${CLIENT_CPUS:-}" node "$root/bench/waitlist_fanout.mjs" "$work/server.out" ||
  status=$?
run_share="$(awk -v ns="$run_ns" -v s="$snapshot_rate" 'BEGIN { printf "%.2f", (1e9 / ns) / s }')"
echo "(beside it: the snapshot on this run's file reads at $run_share of the store benchmark's rate)"
bad="$(grep -cE ' status=[45][0-9][0-9] ' "$work/server.log" || true)"
echo "server log: $bad answers 4xx/5xx"
if [ -n "$perf_pid" ]; then
  wait "$perf_pid" || true
  echo "server profile ($PROFILE s during the changes), by library and by function:"
  perf report -i "$work/perf.data" --stdio --no-children -g none --sort dso 2>&1 | grep -v '^#' | grep . |
    head -12 || true
  perf report -i "$work/perf.data" --stdio --no-children -g none --sort symbol --percent-limit 0.8 2>&1 |
    grep -v '^#' | grep . | head -40 || true
fi
exit "$status"
