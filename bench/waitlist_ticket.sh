#!/usr/bin/env bash
# Load test of the guest's ticket read against the waitlist store's snapshot.
# Prints the rates, the p99 latencies and one ratio:
#   - the store's WaitlistSnapshot without the day's closed entries
#     (BM_SnapshotNoHistory_Store of bench/waitlist), as reads per second;
#   - GET /api/public/fila/senha?s=<ticket> through the whole web server,
#     the read every ticket page makes on every "waitlist" event: wrk with 16
#     keep-alive connections for 10 seconds on the ticket of one group that
#     joined through the store. The database is the store benchmark's seed
#     (bench/waitlist/waitlist_seed.h: 40 open entries, 200 closed today,
#     3,000 seated over 30 days), laid out around the current instant, in a
#     real WAL file. The server runs in development mode on loopback with the
#     guest limiters' maxima raised (printed), the only differences from
#     production;
#   - GET /healthz of the same server with the same wrk, to show that the
#     load generator is not the bottleneck.
# The aim is a ticket rate of at least 0.5 of the snapshot reads per second.
#
# Needs the Debian package wrk: CORVANEL_BENCH_TOOLS=1 scripts/deps.sh
# installs it. SERVER_CPUS and WRK_CPUS (taskset lists, e.g. 2-5 and 6-7)
# pin the server and wrk.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build/bench-waitlist}"
duration="${DURATION:-10s}"
connections=16
threads="${THREADS:-4}"

if ! command -v wrk >/dev/null 2>&1; then
  echo "bench/waitlist_ticket.sh: wrk is missing; install it with: CORVANEL_BENCH_TOOLS=1 scripts/deps.sh (apt-get install wrk)" >&2
  exit 1
fi

pin() {  # cpu list, command...
  local cpus="$1"
  shift
  if [ -n "$cpus" ]; then taskset -c "$cpus" "$@"; else "$@"; fi
}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANEL_SANITIZE=OFF -DCORVANEL_TESTS=OFF \
  -DCORVANEL_BENCH=ON >/dev/null
cmake --build "$build" --target corvanel_waitlist_ticket_bench_server waitlist_bench >/dev/null
build="$(cd "$build" && pwd)"
program="$build/bench/corvanel_waitlist_ticket_bench_server"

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
pin "${SERVER_CPUS:-}" "$program" serve "$work/db" <"$work/stdin" >"$work/server.out" 2>"$work/server.log" &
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
[ -n "$addr" ] || { echo "bench/waitlist_ticket.sh: the server did not start" >&2; exit 1; }
base="http://$addr"
ticket="$(awk '/^ticket / {print $2}' "$work/server.out")"
maxima="$(sed -n 's/^maxima //p' "$work/server.out")"
path="/api/public/fila/senha?s=$ticket"

# Seed check: the ticket answers as a waiting group behind the seeded queue.
checked="$(curl -fsS "$base$path" | python3 -c 'import json,sys
p = json.load(sys.stdin)
t = p["ticket"]
print("ticket: %s, position %s of %s waiting, estimate %s" % (t["status"], t["position"], p["queue"]["waiting"],
                                                            json.dumps(t["estimate"])))')"

pin "${WRK_CPUS:-}" wrk -t"$threads" -c"$connections" -d"$duration" --latency "$base$path" >"$work/ticket.out"
pin "${WRK_CPUS:-}" wrk -t"$threads" -c"$connections" -d"$duration" --latency "$base/healthz" >"$work/healthz.out"

rate() { awk '/Requests\/sec/ {print $2}' "$1"; }
p99() { awk '$1 == "99%" {print $2}' "$1"; }
bad() { awk '/Non-2xx/ {n = $NF} END {print n + 0}' "$1"; }
ticket_rate="$(rate "$work/ticket.out")"
health_rate="$(rate "$work/healthz.out")"

echo "guest limiters' maxima per minute: $maxima"
echo "$checked"
printf '%-52s %12s %10s\n' "measure" "per second" "p99"
printf '%-52s %12s %10s\n' "store snapshot without history (bench/waitlist)" "$snapshot_rate" "-"
printf '%-52s %12s %10s\n' "GET /api/public/fila/senha ($connections conns)" "$ticket_rate" "$(p99 "$work/ticket.out")"
printf '%-52s %12s %10s\n' "GET /healthz (same server, same wrk)" "$health_rate" "$(p99 "$work/healthz.out")"
echo "non-2xx: ticket $(bad "$work/ticket.out"), healthz $(bad "$work/healthz.out")"
awk -v a="$ticket_rate" -v b="$snapshot_rate" 'BEGIN { if (b > 0) printf "ratio: %.2f of the store snapshot reads per second (aim: at least 0.50)\n", a / b }'
awk -v h="$health_rate" -v p="$ticket_rate" 'BEGIN {
  if (h > p) printf "load generator: not the bottleneck (healthz %.0f/s > ticket %.0f/s)\n", h, p;
  else printf "load generator: MAY BE the bottleneck (healthz %.0f/s <= ticket %.0f/s)\n", h, p }'
