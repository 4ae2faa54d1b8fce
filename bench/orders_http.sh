#!/usr/bin/env bash
# Load test of the staff order API against raw SQLite. Prints the rates, the
# p99 latencies and one ratio:
#   - GET /api/orders with 200 open orders (4 lines each) in the staff shape,
#     16 keep-alive connections for 10 seconds;
#   - staff orders per second through the whole web server: wrk POSTs a
#     4-line cart to /api/orders with the session cookie and CSRF header of
#     a waiter made by the seeding step, 16 connections for 10 seconds; every
#     middleware step runs, each order is published on the hub and the
#     database is a real WAL file. The server runs in development mode on
#     loopback (plain HTTP allowed on /api/orders), the only difference from
#     production;
#   - the raw SQLite order-creation transaction of bench/orders
#     (BM_CreateOrder_Raw: the same statements as the store, with prepared
#     statements kept across iterations), as transactions per second;
#   - GET /healthz of the same server with the same wrk, to show that the
#     load generator is not the bottleneck.
# The aim is a POST rate of at least 0.5 of the raw rate.
#
# Needs the Debian package wrk: CORVANEL_BENCH_TOOLS=1 scripts/deps.sh
# installs it.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build/bench-orders}"
duration="${DURATION:-10s}"
connections=16
threads="${THREADS:-4}"
open_orders="${OPEN_ORDERS:-200}"

if ! command -v wrk >/dev/null 2>&1; then
  echo "bench/orders_http.sh: wrk is missing; install it with: CORVANEL_BENCH_TOOLS=1 scripts/deps.sh (apt-get install wrk)" >&2
  exit 1
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANEL_SANITIZE=OFF -DCORVANEL_TESTS=OFF \
  -DCORVANEL_BENCH=ON >/dev/null
cmake --build "$build" --target corvanel_orders_http_bench_server orders_bench >/dev/null
program="$build/bench/corvanel_orders_http_bench_server"

work="$(mktemp -d)"
server_pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The raw baseline first, while nothing else runs: nanoseconds per
# transaction of BM_CreateOrder_Raw.
"$build/bench/orders/orders_bench" --benchmark_filter='BM_CreateOrder_Raw$' --benchmark_out="$work/raw.json" \
  --benchmark_out_format=json >/dev/null 2>&1
raw_rate="$(python3 -c 'import json,sys
b = [x for x in json.load(open(sys.argv[1]))["benchmarks"] if x["name"] == "BM_CreateOrder_Raw"][0]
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
[ -n "$addr" ] || { echo "bench/orders_http.sh: the server did not start" >&2; exit 1; }
base="http://$addr"
session="$(awk '/^session / {print $2}' "$work/server.out")"
csrf="$(awk '/^csrf / {print $2}' "$work/server.out")"
table="$(awk '/^table / {print $2}' "$work/server.out")"
item="$(awk '/^item / {print $2}' "$work/server.out")"
line="{\"itemId\":$item,\"quantity\":1}"
body="{\"tableId\":$table,\"items\":[$line,$line,$line,$line]}"

# Seed check: the session works and the listing holds the open orders.
listed="$(curl -fsS "$base/api/orders" -H "Cookie: corvanel_session=$session" |
  python3 -c 'import json,sys; print(len(json.load(sys.stdin)["orders"]))')"

cat >"$work/orders.lua" <<'LUA'
local method = os.getenv("BENCH_METHOD")
local headers = {
  ["Cookie"] = "corvanel_session=" .. os.getenv("BENCH_SESSION"),
  ["X-CSRF-Token"] = os.getenv("BENCH_CSRF"),
  ["Content-Type"] = "application/json",
  ["Sec-Fetch-Site"] = "same-origin",
}
local body = os.getenv("BENCH_BODY")
function request()
  if method == "POST" then
    return wrk.format("POST", "/api/orders", headers, body)
  end
  return wrk.format("GET", "/api/orders", headers)
end
LUA

run() {  # method, output
  BENCH_METHOD="$1" BENCH_SESSION="$session" BENCH_CSRF="$csrf" BENCH_BODY="$body" \
    wrk -t"$threads" -c"$connections" -d"$duration" --latency -s "$work/orders.lua" "$base" >"$2"
}
count_orders() {
  python3 -c 'import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute("select count(*) from orders").fetchone()[0])' "$work/db/corvanel.db"
}

run GET "$work/get.out"
before="$(count_orders)"
run POST "$work/post.out"
after="$(count_orders)"
wrk -t"$threads" -c"$connections" -d"$duration" --latency "$base/healthz" >"$work/healthz.out"

rate() { awk '/Requests\/sec/ {print $2}' "$1"; }
p99() { awk '$1 == "99%" {print $2}' "$1"; }
bad() { awk '/Non-2xx/ {print $NF}' "$1"; }
get_rate="$(rate "$work/get.out")"
post_rate="$(rate "$work/post.out")"
health_rate="$(rate "$work/healthz.out")"
post_count="$(awk '/requests in/ {print $1}' "$work/post.out")"

echo "open orders listed: $listed"
printf '%-44s %12s %10s\n' "measure" "per second" "p99"
printf '%-44s %12s %10s\n' "GET /api/orders ($listed open, $connections conns)" "$get_rate" "$(p99 "$work/get.out")"
printf '%-44s %12s %10s\n' "POST /api/orders (4 lines, $connections conns)" "$post_rate" "$(p99 "$work/post.out")"
printf '%-44s %12s %10s\n' "raw SQLite order transaction (bench/orders)" "$raw_rate" "-"
printf '%-44s %12s %10s\n' "GET /healthz (same server, same wrk)" "$health_rate" "$(p99 "$work/healthz.out")"
echo "POST requests: $post_count; new orders: $((after - before)); non-2xx: GET $(bad "$work/get.out"), POST $(bad "$work/post.out")"
awk -v a="$post_rate" -v b="$raw_rate" 'BEGIN { if (b > 0) printf "ratio: %.2f of raw SQLite (aim: at least 0.50)\n", a / b }'
awk -v h="$health_rate" -v p="$post_rate" 'BEGIN {
  if (h > p) printf "load generator: not the bottleneck (healthz %.0f/s > POST %.0f/s)\n", h, p;
  else printf "load generator: MAY BE the bottleneck (healthz %.0f/s <= POST %.0f/s)\n", h, p }'
