#!/usr/bin/env bash
# Load test of the table hub's two first loads through the whole web server,
# with a waiter's session (every middleware step runs, the database is a real
# WAL file; the server runs in development mode on loopback, so plain HTTP is
# allowed, the only difference from production):
#   - GET /api/staff/catalog for the 300-item menu of bench/menu;
#   - GET /api/tables for 60 tables with their open orders and calls;
#   - GET /healthz of the same server with the same wrk, to show that the
#     load generator is not the bottleneck.
# wrk, 16 keep-alive connections for 10 seconds each; prints the rates and
# the p99 latencies. Every hub load calls both endpoints; the aim is a p99
# under 20 ms.
#
# Needs the Debian package wrk: CORVANEL_BENCH_TOOLS=1 scripts/deps.sh
# installs it.
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build/bench-hub}"
duration="${DURATION:-10s}"
connections=16
threads="${THREADS:-4}"

if ! command -v wrk >/dev/null 2>&1; then
  echo "bench/menu/hub_http.sh: wrk is missing; install it with: CORVANEL_BENCH_TOOLS=1 scripts/deps.sh (apt-get install wrk)" >&2
  exit 1
fi

# PROGRAM names an already built server and skips the Release build.
program="${PROGRAM:-}"
if [ -z "$program" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANEL_SANITIZE=OFF -DCORVANEL_TESTS=OFF \
    -DCORVANEL_BENCH=ON >/dev/null
  cmake --build "$build" --target corvanel_hub_http_bench_server >/dev/null
  program="$build/bench/menu/corvanel_hub_http_bench_server"
fi

work="$(mktemp -d)"
server_pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The server; it serves until its standard input closes.
mkdir -p "$work/db"
mkfifo "$work/stdin"
"$program" serve "$work/db" <"$work/stdin" >"$work/server.out" 2>"$work/server.log" &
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
[ -n "$addr" ] || { echo "bench/menu/hub_http.sh: the server did not start" >&2; exit 1; }
base="http://$addr"
session="$(awk '/^session / {print $2}' "$work/server.out")"

# Seed check: the session works and both answers hold what was seeded.
items="$(curl -fsS "$base/api/staff/catalog" -H "Cookie: corvanel_session=$session" |
  python3 -c 'import json,sys; print(len(json.load(sys.stdin)["items"]))')"
tables="$(curl -fsS "$base/api/tables" -H "Cookie: corvanel_session=$session" |
  python3 -c 'import json,sys; print(len(json.load(sys.stdin)["tables"]))')"

cat >"$work/get.lua" <<'LUA'
local path = os.getenv("BENCH_PATH")
local headers = { ["Cookie"] = "corvanel_session=" .. os.getenv("BENCH_SESSION") }
function request()
  return wrk.format("GET", path, headers)
end
LUA

run() {  # path, output
  BENCH_PATH="$1" BENCH_SESSION="$session" wrk -t"$threads" -c"$connections" -d"$duration" --latency \
    -s "$work/get.lua" "$base" >"$2"
}
run /api/staff/catalog "$work/catalog.out"
run /api/tables "$work/tables.out"
wrk -t"$threads" -c"$connections" -d"$duration" --latency "$base/healthz" >"$work/healthz.out"

rate() { awk '/Requests\/sec/ {print $2}' "$1"; }
p99() { awk '$1 == "99%" {print $2}' "$1"; }
bad() { awk '/Non-2xx/ {print $NF}' "$1"; }

printf '%-48s %12s %10s\n' "measure" "per second" "p99"
printf '%-48s %12s %10s\n' "GET /api/staff/catalog ($items items, $connections conns)" "$(rate "$work/catalog.out")" "$(p99 "$work/catalog.out")"
printf '%-48s %12s %10s\n' "GET /api/tables ($tables tables, $connections conns)" "$(rate "$work/tables.out")" "$(p99 "$work/tables.out")"
printf '%-48s %12s %10s\n' "GET /healthz (same server, same wrk)" "$(rate "$work/healthz.out")" "$(p99 "$work/healthz.out")"
echo "non-2xx: catalog $(bad "$work/catalog.out"), tables $(bad "$work/tables.out")"
echo "aim: p99 under 20ms for both"
