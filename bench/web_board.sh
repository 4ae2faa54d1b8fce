#!/usr/bin/env bash
# Load test of the staff board of web orders, which every open board reads
# again (up to 300 web orders) on every "web_order" event and every "order"
# event of a pickup or delivery order. Prints:
#   - WebOrders in process (BM_WebOrders_Store of bench/weborders), as reads
#     per second on one thread: the 300 listed web orders with their kitchen
#     orders, lines, options and payments;
#   - GET /api/pedidos-web through the whole web server: wrk with 8
#     keep-alive connections for 10 seconds and a manager's session cookie.
#     The database is the in-process benchmark's seed (bench/weborders/
#     weborders_seed.h), laid out around the current instant in a real WAL
#     file, with its planner statistics; the establishment's operational day
#     starts 12 to 13 hours back so the board's window holds all 300. The
#     server runs in development mode on loopback (plain HTTP reaches the
#     staff API), the only difference from production;
#   - GET /healthz of the same server with the same wrk, to show that the
#     load generator is not the bottleneck;
#   - the ratio of the board's rate to the in-process reads per second (aim:
#     at least 0.5) and the board's p99 (aim: under 100 ms);
#   - then, on a fresh server, bench/web_board_burst.mjs: 5 boards follow
#     GET /api/events and re-read the board after a random wait of up to
#     400 ms, as the board page does, while 20 received web orders are
#     accepted within one second (20 pickup/delivery kitchen orders); prints
#     the time from the last event to the last board holding a snapshot read
#     after it.
# The server may use every CPU it is given while the in-process benchmark
# runs on one thread, so the reads per CPU-second of the server (user plus
# system time of its process over the run, from /proc) are printed beside.
#
# wrk's threads are chosen as bench/http.sh chooses them, on this server's
# GET /healthz: 2, 4, 6... (never more than the CPUs wrk may use, nor the
# connections) until one more step raises the rate by less than 5%; THREADS
# skips the search.
#
# Needs the Debian package wrk (CORVANEL_BENCH_TOOLS=1 scripts/deps.sh) and
# Node 20 or later. SERVER_CPUS and WRK_CPUS (taskset lists, e.g. 0-3 and
# 4-5) pin the server, with the in-process benchmark, and wrk with the Node
# clients. BUILD_DIR is the Release tree (built when needed), DURATION the
# length of each wrk run.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build/bench-web-board}"
duration="${DURATION:-10s}"
connections=8

for tool in wrk node; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "bench/web_board.sh: $tool is missing (wrk: CORVANEL_BENCH_TOOLS=1 scripts/deps.sh)" >&2
    exit 1
  fi
done

pin() {  # cpu list, command...
  local cpus="$1"
  shift
  if [ -n "$cpus" ]; then taskset -c "$cpus" "$@"; else "$@"; fi
}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANEL_SANITIZE=OFF -DCORVANEL_TESTS=OFF \
  -DCORVANEL_BENCH=ON >/dev/null
cmake --build "$build" -j 4 --target corvanel_web_board_bench_server weborders_bench >/dev/null
build="$(cd "$build" && pwd)"
program="$build/bench/corvanel_web_board_bench_server"

work="$(mktemp -d)"
server_pid=""
stop_server() {
  exec 3>&- 2>/dev/null || true
  if [ -n "$server_pid" ]; then
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
cleanup() {
  stop_server
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# WebOrders in process first, while nothing else runs.
pin "${SERVER_CPUS:-}" "$build/bench/weborders/weborders_bench" --benchmark_filter='^BM_WebOrders_Store$' \
  --benchmark_out="$work/inprocess.json" --benchmark_out_format=json >/dev/null 2>"$work/inprocess.log" || {
  cat "$work/inprocess.log" >&2
  exit 1
}
inprocess_rate="$(python3 -c 'import json,sys
b = [x for x in json.load(open(sys.argv[1]))["benchmarks"] if x["name"].startswith("BM_WebOrders_Store")][0]
scale = {"ns": 1e9, "us": 1e6, "ms": 1e3, "s": 1}[b["time_unit"]]
print("%.0f" % (scale / b["real_time"]))' "$work/inprocess.json")"
inprocess_seed="$(grep '^board: ' "$work/inprocess.log" || true)"

# A fresh server in its own folder; it serves until its standard input
# closes. In development mode it reads its templates and icons below the
# project root. Sets base and out (what it printed).
start_server() {  # name
  local dir="$work/$1"
  mkdir -p "$dir/db"
  mkfifo "$dir/stdin"
  cd "$root"
  # Started without a shell function around it, so that $! is the server
  # itself (taskset replaces itself by it), whose CPU time is read below.
  local server=("$program" serve "$dir/db")
  if [ -n "${SERVER_CPUS:-}" ]; then server=(taskset -c "$SERVER_CPUS" "${server[@]}"); fi
  "${server[@]}" <"$dir/stdin" >"$dir/server.out" 2>"$dir/server.log" &
  server_pid=$!
  exec 3>"$dir/stdin"
  local addr=""
  for _ in $(seq 600); do
    addr="$(grep -E '^127\.0\.0\.1:[0-9]+$' "$dir/server.out" || true)"
    [ -n "$addr" ] && break
    if ! kill -0 "$server_pid" 2>/dev/null; then
      cat "$dir/server.log" >&2
      exit 1
    fi
    sleep 0.1
  done
  [ -n "$addr" ] || { echo "bench/web_board.sh: the server did not start" >&2; exit 1; }
  base="http://$addr"
  out="$dir/server.out"
}

start_server load
cookie="$(awk '/^staff / {print $2; exit}' "$out")"
day_start="$(awk '/^day_start / {print $2}' "$out")"
path=/api/pedidos-web

# Seed check: the board lists the 300 seeded web orders.
checked="$(curl -fsS -H "Cookie: $cookie" "$base$path" | python3 -c 'import collections,json,sys
raw = sys.stdin.buffer.read()
p = json.loads(raw)
n = len(p["orders"])
if n != 300:
    sys.exit("bench/web_board.sh: the board lists %d web orders, not 300" % n)
states = collections.Counter(o["state"] for o in p["orders"])
print("board: %d web orders (%s), %d bytes of JSON" % (
    n, ", ".join("%s %d" % kv for kv in sorted(states.items())), len(raw)))')"

wrk_run() {  # threads out-file wrk-arguments...
  local threads="$1" out="$2"
  shift 2
  pin "${WRK_CPUS:-}" wrk -t"$threads" -c"$connections" -d"$duration" --latency "$@" >"$out"
}
rate() { awk '/Requests\/sec/ {print $2}' "$1"; }
p99() { awk '$1 == "99%" {print $2}' "$1"; }
p99ms() {  # wrk's p99 in milliseconds
  awk '$1 == "99%" { v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
    f = (u == "us") ? 0.001 : (u == "ms") ? 1 : (u == "s") ? 1000 : (u == "m") ? 60000 : 1; printf "%.2f", v * f }' "$1"
}
bad() { awk '/Non-2xx/ {n = $NF} END {print n + 0}' "$1"; }
errors() { awk '/Socket errors/ {sub(/^ *Socket errors: */, ""); print; found = 1} END {if (!found) print "none"}' "$1"; }

# wrk's threads, as bench/http.sh chooses them.
wrk_cpus="$(pin "${WRK_CPUS:-}" nproc)"
if [ -n "${THREADS:-}" ]; then
  threads="$THREADS"
  thread_note="THREADS given; no search"
else
  steps=()
  for ((t = 2; t <= wrk_cpus && t <= connections; t += 2)); do steps+=("$t"); done
  [ ${#steps[@]} -gt 0 ] || steps=(1)
  threads=""
  previous=""
  thread_note=""
  for t in "${steps[@]}"; do
    wrk_run "$t" "$work/search.out" "$base/healthz"
    r="$(rate "$work/search.out")"
    if [ -n "$previous" ] && awk -v a="$r" -v b="$previous" 'BEGIN { exit !((a / b - 1) * 100 < 5) }'; then
      thread_note="$t threads raised the healthz rate by less than 5%"
      break
    fi
    threads="$t"
    previous="$r"
  done
  if [ -z "$thread_note" ]; then
    if [ ${#steps[@]} -eq 1 ]; then
      thread_note="the only step on $wrk_cpus CPUs"
    else
      thread_note="the healthz rate still rose at the last step; wrk may be the bottleneck"
    fi
  fi
fi

# User plus system clock ticks of the server, all its threads included.
cpu_ticks() {
  local stat
  stat="$(cat "/proc/$server_pid/stat")"
  read -r -a f <<<"${stat##*) }"  # f[0] is field 3 (state); utime is 14, stime 15
  echo $((f[11] + f[12]))
}
per_cpu() {  # out-file ticks: requests per CPU-second of the server
  awk -v t="$2" -v hz="$(getconf CLK_TCK)" '$2 == "requests" && $3 == "in" {n = $1}
    END { if (t > 0) printf "%.0f", n / (t / hz); else print "-" }' "$1"
}

before="$(cpu_ticks)"
wrk_run "$threads" "$work/board.out" -H "Cookie: $cookie" "$base$path"
board_ticks=$(($(cpu_ticks) - before))
before="$(cpu_ticks)"
wrk_run "$threads" "$work/healthz.out" "$base/healthz"
health_ticks=$(($(cpu_ticks) - before))
board_rate="$(rate "$work/board.out")"
health_rate="$(rate "$work/healthz.out")"
board_p99_ms="$(p99ms "$work/board.out")"
stop_server

# The burst, on a fresh server whose 60 received web orders are all there.
start_server burst
burst_status=0
pin "${WRK_CPUS:-}" node "$root/bench/web_board_burst.mjs" "$out" >"$work/burst.out" 2>&1 || burst_status=$?
stop_server

echo "seed (in process): ${inprocess_seed:-?}"
echo "$checked; operational day from $day_start:00 (São Paulo)"
echo "wrk: $connections connections, $duration, $threads threads ($thread_note); CPUs: server ${SERVER_CPUS:-any}, wrk and node ${WRK_CPUS:-any}"
printf '%-52s %12s %10s %14s\n' "measure" "per second" "p99" "per CPU-second"
printf '%-52s %12s %10s %14s\n' "WebOrders in process, 1 thread (bench/weborders)" "$inprocess_rate" "-" "$inprocess_rate"
printf '%-52s %12s %10s %14s\n' "GET $path (manager's session)" "$board_rate" "$(p99 "$work/board.out")" \
  "$(per_cpu "$work/board.out" "$board_ticks")"
printf '%-52s %12s %10s %14s\n' "GET /healthz (same server, same wrk)" "$health_rate" "$(p99 "$work/healthz.out")" \
  "$(per_cpu "$work/healthz.out" "$health_ticks")"
echo "non-2xx: board $(bad "$work/board.out"), healthz $(bad "$work/healthz.out"); socket errors: board $(errors "$work/board.out")"
awk -v a="$board_rate" -v b="$inprocess_rate" 'BEGIN { if (b > 0) printf "ratio: %.2f of the in-process WebOrders reads per second (aim: at least 0.50)\n", a / b }'
awk -v a="$(per_cpu "$work/board.out" "$board_ticks")" -v b="$inprocess_rate" 'BEGIN {
  if (b > 0 && a + 0 > 0) printf "per CPU-second of the server: %.2f of the in-process reads\n", a / b }'
awk -v p="$board_p99_ms" 'BEGIN { printf "board p99: %.1f ms (aim: under 100 ms)\n", p }'
awk -v h="$health_rate" -v p="$board_rate" 'BEGIN {
  if (h > p) printf "load generator: not the bottleneck (healthz %.0f/s > board %.0f/s)\n", h, p;
  else printf "load generator: MAY BE the bottleneck (healthz %.0f/s <= board %.0f/s)\n", h, p }'
echo "burst (bench/web_board_burst.mjs, fresh server):"
sed 's/^/  /' "$work/burst.out"
exit "$burst_status"
