#!/usr/bin/env bash
# Load test of the order APIs, staff and guest, against raw SQLite. Prints
# the rates, the p99 latencies, the server's CPU per order and the ratios:
#   - GET /api/orders with 200 open orders (4 lines each) in the staff shape,
#     16 keep-alive connections for 10 seconds;
#   - staff orders per second through the whole web server: wrk POSTs a
#     4-line cart to /api/orders with the session cookie and CSRF header of
#     a waiter made by the seeding step, each request on the next of TABLES
#     (default 64) tables, 16 connections for 10 seconds; every middleware
#     step runs, each order is published on the hub, its hooks run, and the
#     database is a real WAL file. The server runs in development mode on
#     loopback (plain HTTP allowed on /api/orders), the only difference from
#     production;
#   - guest orders per second the same way: POST
#     /api/public/m/{token}/orders on the same tables' tokens, each
#     connection with a guest identity the seeding step took from the server
#     (the guest limiters' maxima are raised: every order comes from one
#     address);
#   - staff orders on the one seeded table, the bench's first shape: its one
#     bill grows with every order of the run (the bill link checks the bill's
#     running subtotal, so an order costs the same on a large bill);
#   - the raw SQLite order-creation transaction of bench/orders
#     (BM_CreateOrder_Raw: the same statements as the store, with prepared
#     statements kept across iterations; its bill holds the one order), as
#     transactions per second;
#   - GET /healthz of the same server with the same wrk, to show that the
#     load generator is not the bottleneck.
# Every order of a run stays open (the server lifts the per-table limit of
# open orders), so the spread tables' bills grow over the runs: with more
# TABLES each bill stays smaller. The aim is a POST rate of at least 0.5 of
# the raw rate, with p99 under 30 ms.
#
# SERVER_CPUS and WRK_CPUS (taskset lists, e.g. 0-3 and 4-7) pin the server
# (and the raw baseline) and the load generator to CPUs of their own; PERF=1
# records the server during one POST run (perf record -e task-clock -g)
# and keeps the data in PERF_OUT (default /tmp/orders_http.perf.data);
# PERF_RUN names the run recorded (spread, guest or staff; default spread)
# and PERF_CALLGRAPH=dwarf takes DWARF call graphs (SQLite and libstdc++
# have no frame pointers).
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
spread_tables="${TABLES:-64}"

if ! command -v wrk >/dev/null 2>&1; then
  echo "bench/orders_http.sh: wrk is missing; install it with: CORVANEL_BENCH_TOOLS=1 scripts/deps.sh (apt-get install wrk)" >&2
  exit 1
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANEL_SANITIZE=OFF -DCORVANEL_TESTS=OFF \
  -DCORVANEL_BENCH=ON >/dev/null
cmake --build "$build" --target corvanel_orders_http_bench_server orders_bench >/dev/null
program="$build/bench/corvanel_orders_http_bench_server"

pin() {  # cpus, command...
  local cpus="$1"
  shift
  if [ -n "$cpus" ]; then taskset -c "$cpus" "$@"; else "$@"; fi
}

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
pin "${SERVER_CPUS:-}" "$build/bench/orders/orders_bench" --benchmark_filter='BM_CreateOrder_Raw$' --benchmark_out="$work/raw.json" \
  --benchmark_out_format=json >/dev/null 2>&1
raw_rate="$(python3 -c 'import json,sys
b = [x for x in json.load(open(sys.argv[1]))["benchmarks"] if x["name"] == "BM_CreateOrder_Raw"][0]
scale = {"ns": 1e9, "us": 1e6, "ms": 1e3, "s": 1}[b["time_unit"]]
print("%.0f" % (scale / b["real_time"]))' "$work/raw.json")"

# The server; it serves until its standard input closes.
mkdir -p "$work/db"
mkfifo "$work/stdin"
# The server is started directly (taskset replaces itself by it), so that
# $server_pid is the server's own process for perf.
server=("$program" serve "$work/db" "$open_orders" "$spread_tables")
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

# Seed step of the guest run: one guest identity per connection, issued by
# the server to a guest order on one of the first spread tables (a guest's
# first order issues it; later ones show it, as the table page does).
body_for() { echo "{\"tableId\":$1,\"items\":[$line,$line,$line,$line]}"; }
guest_body="{\"items\":[$line,$line,$line,$line]}"
: >"$work/cookies.txt"
while read -r token; do
  cookie="$(curl -fsS -o /dev/null -D - -X POST "$base/api/public/m/$token/orders" \
    -H 'Content-Type: application/json' -H 'Sec-Fetch-Site: same-origin' --data "$guest_body" |
    awk 'tolower($1) == "set-cookie:" && $2 ~ /^corvanel_(client|visitor)/ { sub(/;.*/, "", $2); print $2 }' | tr -d '\r')"
  [ -n "$cookie" ] || { echo "bench/orders_http.sh: the seed guest order set no guest cookie" >&2; exit 1; }
  echo "$cookie" >>"$work/cookies.txt"
done < <(head -n "$connections" "$work/db/tokens.txt")

# One script for every run. BENCH_MODE: "get" (the listing), "staff" (the
# one seeded table), "spread" (staff orders, each request on the next of the
# spread tables) or "guest" (guest orders on the spread tables' tokens, each
# thread with its own share of the guest cookies).
cat >"$work/orders.lua" <<'LUA'
local mode = os.getenv("BENCH_MODE")
local counter = 0
function setup(thread)
  thread:set("id", counter)
  counter = counter + 1
end
local staff = {
  ["Cookie"] = "corvanel_session=" .. os.getenv("BENCH_SESSION"),
  ["X-CSRF-Token"] = os.getenv("BENCH_CSRF"),
  ["Content-Type"] = "application/json",
  ["Sec-Fetch-Site"] = "same-origin",
}
local line = os.getenv("BENCH_LINE")
local items = "[" .. line .. "," .. line .. "," .. line .. "," .. line .. "]"
local tables, tokens, cookies = {}, {}, {}
local next_table, turn = 1, 0
function init(args)
  local total = tonumber(os.getenv("BENCH_THREADS"))
  -- Each thread starts at its own place in the rotation.
  for line in io.lines(os.getenv("BENCH_TABLES")) do tables[#tables + 1] = line end
  for line in io.lines(os.getenv("BENCH_TOKENS")) do tokens[#tokens + 1] = line end
  local i = 0
  for line in io.lines(os.getenv("BENCH_COOKIES")) do
    if i % total == id then cookies[#cookies + 1] = line end
    i = i + 1
  end
  if #cookies == 0 then cookies[1] = "" end
  next_table = (id * 7) % #tables + 1
end
function request()
  if mode == "get" then
    return wrk.format("GET", "/api/orders", staff)
  elseif mode == "staff" then
    return wrk.format("POST", "/api/orders", staff, os.getenv("BENCH_BODY"))
  end
  local at = next_table
  next_table = next_table % #tables + 1
  if mode == "spread" then
    return wrk.format("POST", "/api/orders", staff, '{"tableId":' .. tables[at] .. ',"items":' .. items .. '}')
  end
  turn = turn % #cookies + 1
  return wrk.format("POST", "/api/public/m/" .. tokens[at] .. "/orders", {
    ["Content-Type"] = "application/json",
    ["Sec-Fetch-Site"] = "same-origin",
    ["Cookie"] = cookies[turn],
  }, '{"items":' .. items .. '}')
end
LUA

run() {  # mode, output
  BENCH_MODE="$1" BENCH_SESSION="$session" BENCH_CSRF="$csrf" BENCH_BODY="$(body_for "$table")" BENCH_LINE="$line" \
    BENCH_THREADS="$threads" BENCH_TABLES="$work/db/tables.txt" BENCH_TOKENS="$work/db/tokens.txt" \
    BENCH_COOKIES="$work/cookies.txt" \
    pin "${WRK_CPUS:-}" wrk -t"$threads" -c"$connections" -d"$duration" --latency -s "$work/orders.lua" "$base" >"$2"
}
count_orders() {
  python3 -c 'import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute("select count(*) from orders").fetchone()[0])' "$work/db/corvanel.db"
}

perf_pid=""
perf_start() {  # the run recorded when PERF=1: "spread" by default
  if [ "${PERF:-0}" = 1 ] && [ "${PERF_RUN:-spread}" = "$1" ]; then
    # PERF_CALLGRAPH=dwarf when the libraries have no frame pointers.
    local graph=(-F 999 -g)
    if [ "${PERF_CALLGRAPH:-}" = dwarf ]; then graph=(-F 199 --call-graph dwarf,16384); fi
    perf record -e task-clock "${graph[@]}" -o "${PERF_OUT:-/tmp/orders_http.perf.data}" -p "$server_pid" \
      >/dev/null 2>&1 &
    perf_pid=$!
    sleep 0.5
  fi
}
perf_stop() {
  if [ -n "$perf_pid" ]; then
    kill -INT "$perf_pid" 2>/dev/null || true
    wait "$perf_pid" 2>/dev/null || true
    perf_pid=""
  fi
}
post_run() {  # mode, output: also counts the orders it made
  local before after
  before="$(count_orders)"
  perf_start "$1"
  run "$1" "$2"
  perf_stop
  after="$(count_orders)"
  echo "$((after - before))" >"$2.orders"
}
server_cpu() { awk '{print $14 + $15}' "/proc/$server_pid/stat"; }

run get "$work/get.out"
# The spread runs first, then the one seeded table, whose bill grows with
# every order of its run.
cpu0="$(server_cpu)"
post_run spread "$work/spread.out"
cpu1="$(server_cpu)"
post_run guest "$work/guest.out"
cpu2="$(server_cpu)"
post_run staff "$work/post.out"
pin "${WRK_CPUS:-}" wrk -t"$threads" -c"$connections" -d"$duration" --latency "$base/healthz" >"$work/healthz.out"

rate() { awk '/Requests\/sec/ {print $2}' "$1"; }
p99() { awk '$1 == "99%" {print $2}' "$1"; }
bad() { local n; n="$(awk '/Non-2xx/ {print $NF}' "$1")"; echo "${n:-0}"; }
count() { awk '/requests in/ {print $1}' "$1"; }
tables_count="$(wc -l <"$work/db/tables.txt")"
health_rate="$(rate "$work/healthz.out")"
hz="$(getconf CLK_TCK)"

echo "open orders listed: $listed; spread tables: $tables_count; load average: $(cut -d' ' -f1-3 /proc/loadavg); CPUs: server ${SERVER_CPUS:-any}, wrk ${WRK_CPUS:-any}"
printf '%-52s %12s %10s %14s\n' "measure" "per second" "p99" "server CPU/req"
printf '%-52s %12s %10s %14s\n' "GET /api/orders ($listed open, $connections conns)" "$(rate "$work/get.out")" "$(p99 "$work/get.out")" "-"
cpu_per() {  # ticks before, ticks after, requests
  awk -v a="$1" -v b="$2" -v n="$3" -v hz="$hz" 'BEGIN { if (n > 0) printf "%.0f us", (b - a) / hz / n * 1e6; else print "-" }'
}
printf '%-52s %12s %10s %14s\n' "POST /api/orders (4 lines, $tables_count tables, $connections conns)" \
  "$(rate "$work/spread.out")" "$(p99 "$work/spread.out")" "$(cpu_per "$cpu0" "$cpu1" "$(count "$work/spread.out")")"
printf '%-52s %12s %10s %14s\n' "guest POST /api/public/m/{token}/orders (4 lines)" \
  "$(rate "$work/guest.out")" "$(p99 "$work/guest.out")" "$(cpu_per "$cpu1" "$cpu2" "$(count "$work/guest.out")")"
printf '%-52s %12s %10s %14s\n' "POST /api/orders (4 lines, one table, one bill)" "$(rate "$work/post.out")" \
  "$(p99 "$work/post.out")" "-"
printf '%-52s %12s %10s %14s\n' "raw SQLite order transaction (bench/orders)" "$raw_rate" "-" "-"
printf '%-52s %12s %10s %14s\n' "GET /healthz (same server, same wrk)" "$health_rate" "$(p99 "$work/healthz.out")" "-"
for run in spread guest post; do
  echo "$run: requests $(count "$work/$run.out"); new orders $(cat "$work/$run.out.orders"); non-2xx $(bad "$work/$run.out")"
done
ratio() { awk -v a="$(rate "$1")" -v b="$raw_rate" 'BEGIN { if (b > 0) printf "%.2f", a / b }'; }
echo "ratio to raw SQLite (aim: at least 0.50): staff $(ratio "$work/spread.out"), guest $(ratio "$work/guest.out"), one table $(ratio "$work/post.out")"
awk -v h="$health_rate" -v p="$(rate "$work/spread.out")" -v g="$(rate "$work/guest.out")" 'BEGIN {
  m = p > g ? p : g;
  if (h > m) printf "load generator: not the bottleneck (healthz %.0f/s > POST %.0f/s)\n", h, m;
  else printf "load generator: MAY BE the bottleneck (healthz %.0f/s <= POST %.0f/s)\n", h, m }'
