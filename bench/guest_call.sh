#!/usr/bin/env bash
# Load test of the guest call API against raw SQLite. Prints one ratio and
# the figures behind it:
#   - guest calls per second through the whole web server: wrk POSTs
#     {"type":"waiter"} to /api/public/m/{token}/calls on 16 keep-alive
#     connections for 10 seconds, every request on a new table token (so each
#     opens a new call), each connection with a presence cookie issued by the
#     server in the seed step; every middleware step runs and the database is
#     a real WAL file. The guest limiters' maxima are raised (printed by the
#     server): that is the only difference from production;
#   - one-row write transactions per second of raw SQLite on the same kind of
#     file (BEGIN IMMEDIATE, the same INSERT into calls with its triggers,
#     COMMIT, the same pragmas), measured before and after the server's runs,
#     the higher of the two;
#   - the same wrk against GET /healthz of the same server, to show that the
#     load generator can push more than the server answers to the POSTs.
# The aim is a ratio of at least 0.5.
#
# PERF=1 also records the server with perf during the POST run and prints the
# largest costs. Needs the Debian package wrk: CORVANEL_BENCH_TOOLS=1
# scripts/deps.sh installs it.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build/bench-calls}"
duration="${DURATION:-10s}"
connections=16
threads="${THREADS:-16}"
tables="${TABLES:-100000}"
raw_count="${RAW_COUNT:-100000}"

if ! command -v wrk >/dev/null 2>&1; then
  echo "bench/guest_call.sh: wrk is missing; install it with: CORVANEL_BENCH_TOOLS=1 scripts/deps.sh (apt-get install wrk)" >&2
  exit 1
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANEL_SANITIZE=OFF -DCORVANEL_TESTS=OFF \
  -DCORVANEL_BENCH=ON >/dev/null
cmake --build "$build" --target corvanel_guest_call_bench_server >/dev/null
program="$build/bench/corvanel_guest_call_bench_server"

work="$(mktemp -d)"
server_pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The baseline first, while nothing else runs.
mkdir -p "$work/raw"
read -r _ _ raw_secs raw_rate < <("$program" raw "$work/raw" "$raw_count" | grep '^raw ')

# The server; it serves until its standard input closes.
mkdir -p "$work/db"
mkfifo "$work/stdin"
"$program" serve "$work/db" "$tables" <"$work/stdin" >"$work/server.out" 2>"$work/server.log" &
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
[ -n "$addr" ] || { echo "bench/guest_call.sh: the server did not start" >&2; exit 1; }
base="http://$addr"

# Seed step: one presence cookie per connection, issued by the server to a
# guest call on one of the first tables; the load uses the other tables.
head -n "$connections" "$work/db/tokens.txt" >"$work/seed_tokens.txt"
tail -n +"$((connections + 1))" "$work/db/tokens.txt" >"$work/tokens.txt"
: >"$work/cookies.txt"
while read -r token; do
  cookie="$(curl -fsS -o /dev/null -D - -X POST "$base/api/public/m/$token/calls" \
    -H 'Content-Type: application/json' -H 'Sec-Fetch-Site: same-origin' --data '{"type":"waiter"}' |
    awk 'tolower($1) == "set-cookie:" { sub(/;.*/, "", $2); print $2 }' | tr -d '\r')"
  [ -n "$cookie" ] || { echo "bench/guest_call.sh: the seed call set no cookie" >&2; exit 1; }
  echo "$cookie" >>"$work/cookies.txt"
done <"$work/seed_tokens.txt"

# Every thread takes its own share of the tokens (thread t: lines t+1,
# t+1+threads, ...) and of the cookies, so no token is posted twice and each
# connection keeps one cookie when threads equal connections.
cat >"$work/calls.lua" <<'LUA'
local threads = {}
local counter = 0
function setup(thread)
  thread:set("id", counter)
  counter = counter + 1
  table.insert(threads, thread)
end
local tokens, cookies, next_token, requests = {}, {}, 1, {}
function init(args)
  local total = tonumber(os.getenv("BENCH_THREADS"))
  local i = 0
  for line in io.lines(os.getenv("BENCH_TOKENS")) do
    if i % total == id then tokens[#tokens + 1] = line end
    i = i + 1
  end
  i = 0
  for line in io.lines(os.getenv("BENCH_COOKIES")) do
    if i % total == id then cookies[#cookies + 1] = line end
    i = i + 1
  end
  if #cookies == 0 then cookies[1] = "" end
end
local turn = 0
function request()
  local token = tokens[next_token]
  next_token = next_token % #tokens + 1
  turn = turn % #cookies + 1
  return wrk.format("POST", "/api/public/m/" .. token .. "/calls", {
    ["Content-Type"] = "application/json",
    ["Sec-Fetch-Site"] = "same-origin",
    ["Cookie"] = cookies[turn],
  }, '{"type":"waiter"}')
end
LUA

calls_before="$(python3 -c 'import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute("select count(*) from calls").fetchone()[0])' "$work/db/corvanel.db")"

perf_pid=""
if [ "${PERF:-0}" = 1 ]; then
  perf record -e cpu-clock -F 999 -g -o "$work/perf.data" -p "$server_pid" >/dev/null 2>&1 &
  perf_pid=$!
  sleep 0.5
fi
BENCH_THREADS="$threads" BENCH_TOKENS="$work/tokens.txt" BENCH_COOKIES="$work/cookies.txt" \
  wrk -t"$threads" -c"$connections" -d"$duration" --latency -s "$work/calls.lua" "$base" >"$work/post.out"
if [ -n "$perf_pid" ]; then
  kill -INT "$perf_pid" 2>/dev/null || true
  wait "$perf_pid" 2>/dev/null || true
fi

post_rate="$(awk '/Requests\/sec/ {print $2}' "$work/post.out")"
post_p99="$(awk '$1 == "99%" {print $2}' "$work/post.out")"
post_count="$(awk '/requests in/ {print $1}' "$work/post.out")"
post_bad="$(awk '/Non-2xx/ {print $NF}' "$work/post.out")"
post_errors="$(awk '/Socket errors/' "$work/post.out")"
calls_after="$(python3 -c 'import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute("select count(*) from calls").fetchone()[0])' "$work/db/corvanel.db")"
new_calls=$((calls_after - calls_before))

wrk -t"$threads" -c"$connections" -d"$duration" --latency "$base/healthz" >"$work/healthz.out"

# The baseline again, after the server's runs, on a fresh file: on a shared
# machine the load can change between the two phases, and the higher of the
# two raw rates keeps the ratio from being flattered by a slow raw run.
mkdir -p "$work/raw2"
read -r _ _ raw2_secs raw2_rate < <("$program" raw "$work/raw2" "$raw_count" | grep '^raw ')
raw_first="$raw_rate"
if awk -v a="$raw2_rate" -v b="$raw_rate" 'BEGIN { exit !(a > b) }'; then
  raw_rate="$raw2_rate"
  raw_secs="$raw2_secs"
fi
health_rate="$(awk '/Requests\/sec/ {print $2}' "$work/healthz.out")"
health_p99="$(awk '$1 == "99%" {print $2}' "$work/healthz.out")"

grep '^guest limiter maxima' "$work/server.out"
echo "tables seeded: $(awk '/^tables / {print $2}' "$work/server.out") ($connections for the seed cookies)"
printf '%-40s %12s %10s\n' "measure" "per second" "p99"
printf '%-40s %12s %10s\n' "POST guest call (server, $connections conns)" "$post_rate" "$post_p99"
printf '%-40s %12.0f %10s\n' "raw SQLite insert transaction" "$raw_rate" "-"
printf '%-40s %12s %10s\n' "GET /healthz (same server, same wrk)" "$health_rate" "$health_p99"
echo "POST requests: $post_count; new calls: $new_calls; non-2xx: ${post_bad:-0}${post_errors:+; $post_errors}"
if [ "$new_calls" -lt "${post_count:-0}" ]; then
  echo "warning: fewer new calls than POSTs; raise TABLES so every POST opens a new call" >&2
fi
echo "raw: $raw_count transactions in ${raw_secs}s (before the server: ${raw_first}/s, after: ${raw2_rate}/s; the higher counts)"
awk -v a="$post_rate" -v b="$raw_rate" 'BEGIN { if (b > 0) printf "ratio: %.2f of raw SQLite (aim: at least 0.50)\n", a / b }'
awk -v h="$health_rate" -v p="$post_rate" 'BEGIN {
  if (h > p) printf "load generator: not the bottleneck (healthz %.0f/s > POST %.0f/s)\n", h, p;
  else printf "load generator: MAY BE the bottleneck (healthz %.0f/s <= POST %.0f/s)\n", h, p }'

if [ -n "$perf_pid" ]; then
  echo "perf: largest costs of the server during the POST run (self time)"
  perf report -i "$work/perf.data" --no-children --sort symbol --stdio -g none 2>/dev/null >"$work/perf.txt" || true
  grep -E '^ +[0-9]+\.[0-9]+%' "$work/perf.txt" | sed -E 's/[[:space:]-]+$//' | head -n "${PERF_TOP:-10}" || true
  cp "$work/perf.data" "$build/guest_call.perf.data"
  echo "perf data kept in $build/guest_call.perf.data"
fi
