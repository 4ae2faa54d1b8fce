#!/usr/bin/env bash
# Load test of the kitchen display against a server on loopback. Prints:
#   - GET /api/kds/<token>/orders (the kitchen snapshot) with 200 open orders
#     of 4 lines, 16 keep-alive connections for 10 seconds: rate and p99,
#     beside the raw SQLite open-order snapshot of bench/orders
#     (BM_SnapshotOrders_Raw) as snapshots per second;
#   - GET /healthz of the same server with the same wrk, to show that the
#     load generator is not the bottleneck;
#   - the event fan-out: 20 kitchen streams (the server's cap) and 20 staff
#     streams open while 100 order events are published; p99 from publish
#     to the last stream, and the store reads each event cost.
# The aim is a p99 under 50 ms for both the snapshot and the fan-out.
#
# Needs the Debian package wrk: CORVANEL_BENCH_TOOLS=1 scripts/deps.sh
# installs it.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build/bench}"
duration="${DURATION:-10s}"
connections=16
threads="${THREADS:-4}"
open_orders="${OPEN_ORDERS:-200}"

if ! command -v wrk >/dev/null 2>&1; then
  echo "bench/kds.sh: wrk is missing; install it with: CORVANEL_BENCH_TOOLS=1 scripts/deps.sh (apt-get install wrk)" >&2
  exit 1
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANEL_SANITIZE=OFF -DCORVANEL_TESTS=OFF \
  -DCORVANEL_BENCH=ON >/dev/null
cmake --build "$build" --target kds_bench orders_bench >/dev/null
program="$build/bench/kds/kds_bench"
cd "$root"  # the development-mode server reads its templates from apps/corvanel/web

work="$(mktemp -d)"
server_pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The raw baseline first, while nothing else runs.
"$build/bench/orders/orders_bench" --benchmark_filter='BM_SnapshotOrders_Raw$' --benchmark_out="$work/raw.json" \
  --benchmark_out_format=json >/dev/null 2>&1
raw_rate="$(python3 -c 'import json,sys
b = [x for x in json.load(open(sys.argv[1]))["benchmarks"] if x["name"] == "BM_SnapshotOrders_Raw"][0]
scale = {"ns": 1e9, "us": 1e6, "ms": 1e3, "s": 1}[b["time_unit"]]
print("%.0f" % (scale / b["real_time"]))' "$work/raw.json")"

# The server; it serves until its standard input closes.
mkdir -p "$work/db"
mkfifo "$work/stdin"
"$program" serve "$work/db" "$open_orders" <"$work/stdin" >"$work/server.out" 2>"$work/server.log" &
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
[ -n "$addr" ] || { echo "bench/kds.sh: the server did not start" >&2; exit 1; }
base="http://$addr"
link="$(awk '/^link / {print $2}' "$work/server.out")"
device="$(awk '/^device / {print $2}' "$work/server.out")"

# Seed check: the device session works and the snapshot holds the orders.
listed="$(curl -fsS "$base/api/kds/$link/orders" -H "Cookie: corvanel_tv=$device" |
  python3 -c 'import json,sys; print(len(json.load(sys.stdin)["orders"]))')"

cat >"$work/kds.lua" <<'LUA'
local path = "/api/kds/" .. os.getenv("BENCH_LINK") .. "/orders"
local headers = { ["Cookie"] = "corvanel_tv=" .. os.getenv("BENCH_DEVICE") }
function request()
  return wrk.format("GET", path, headers)
end
LUA

BENCH_LINK="$link" BENCH_DEVICE="$device" \
  wrk -t"$threads" -c"$connections" -d"$duration" --latency -s "$work/kds.lua" "$base" >"$work/get.out"
wrk -t"$threads" -c"$connections" -d"$duration" --latency "$base/healthz" >"$work/healthz.out"
exec 3>&-
wait "$server_pid" 2>/dev/null || true
server_pid=""

rate() { awk '/Requests\/sec/ {print $2}' "$1"; }
p99() { awk '$1 == "99%" {print $2}' "$1"; }
bad() { awk '/Non-2xx/ {print $NF}' "$1"; }
get_rate="$(rate "$work/get.out")"
health_rate="$(rate "$work/healthz.out")"

echo "open orders in the kitchen snapshot: $listed"
printf '%-50s %12s %10s\n' "measure" "per second" "p99"
printf '%-50s %12s %10s\n' "GET /api/kds/<token>/orders ($listed open, $connections conns)" "$get_rate" "$(p99 "$work/get.out")"
printf '%-50s %12s %10s\n' "raw SQLite open-order snapshot (bench/orders)" "$raw_rate" "-"
printf '%-50s %12s %10s\n' "GET /healthz (same server, same wrk)" "$health_rate" "$(p99 "$work/healthz.out")"
echo "non-2xx: snapshot $(bad "$work/get.out")"
awk -v h="$health_rate" -v g="$get_rate" 'BEGIN {
  if (h > g) printf "load generator: not the bottleneck (healthz %.0f/s > snapshot %.0f/s)\n", h, g;
  else printf "load generator: MAY BE the bottleneck (healthz %.0f/s <= snapshot %.0f/s)\n", h, g }'

echo "event fan-out:"
"$program" fanout 20 20 100
