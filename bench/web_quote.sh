#!/usr/bin/env bash
# Load test of the customer's quote of a web-order bag against the pricing
# it runs. Prints the rates, the p99 latencies and one ratio:
#   - webQuoteFor in process (BM_WebQuoteFor of bench/web_quote), as calls
#     per second on one thread: one menu read, ten priced lines, the sums and
#     the district's fee;
#   - POST /api/public/pedido/cantina/cotacao through the whole web server
#     (bench/web_quote.lua): wrk with 16 keep-alive connections for 10
#     seconds, every request the same 10-line delivery bag as JSON. The
#     database is the in-process benchmark's seed (bench/web_quote/
#     web_quote_seed.h: 300 items in 30 categories with options, schedules
#     and stock, web orders on for pickup and delivery, districts with fees),
#     laid out around the current instant, in a real WAL file. The server runs
#     in development mode on loopback (plain HTTP may reach the quote) with
#     the guest limiters' and the quote limiter's maxima raised (printed), the
#     only differences from production;
#   - GET /healthz of the same server with the same wrk, to show that the
#     load generator is not the bottleneck.
# The aim is a quote rate of at least 0.5 of the in-process calls per second.
# The server may use every CPU it is given while the in-process benchmark
# runs on one thread, so the quotes per CPU-second of the server (user plus
# system time of its process over the run, from /proc) are printed beside.
#
# wrk's threads are chosen as bench/http.sh chooses them, on this server's
# GET /healthz: 2, 4, 6... (never more than the CPUs wrk may use, nor the
# connections) until one more step raises the rate by less than 5%; THREADS
# skips the search.
#
# Needs the Debian package wrk: CORVANEL_BENCH_TOOLS=1 scripts/deps.sh
# installs it. SERVER_CPUS and WRK_CPUS (taskset lists, e.g. 0-3 and 4-5)
# pin the server, with the in-process benchmark, and wrk. BUILD_DIR is the
# Release tree (built when needed), DURATION the length of each wrk run.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build/bench-web-quote}"
duration="${DURATION:-10s}"
connections=16

if ! command -v wrk >/dev/null 2>&1; then
  echo "bench/web_quote.sh: wrk is missing; install it with: CORVANEL_BENCH_TOOLS=1 scripts/deps.sh (apt-get install wrk)" >&2
  exit 1
fi

pin() {  # cpu list, command...
  local cpus="$1"
  shift
  if [ -n "$cpus" ]; then taskset -c "$cpus" "$@"; else "$@"; fi
}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANEL_SANITIZE=OFF -DCORVANEL_TESTS=OFF \
  -DCORVANEL_BENCH=ON >/dev/null
cmake --build "$build" -j 4 --target corvanel_web_quote_bench_server web_quote_bench >/dev/null
build="$(cd "$build" && pwd)"
program="$build/bench/corvanel_web_quote_bench_server"

work="$(mktemp -d)"
server_pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# webQuoteFor in process first, while nothing else runs.
pin "${SERVER_CPUS:-}" "$build/bench/web_quote/web_quote_bench" --benchmark_filter='BM_WebQuoteFor' \
  --benchmark_out="$work/inprocess.json" --benchmark_out_format=json >/dev/null 2>"$work/inprocess.log" || {
  cat "$work/inprocess.log" >&2
  exit 1
}
inprocess_rate="$(python3 -c 'import json,sys
b = [x for x in json.load(open(sys.argv[1]))["benchmarks"] if x["name"].startswith("BM_WebQuoteFor")][0]
scale = {"ns": 1e9, "us": 1e6, "ms": 1e3, "s": 1}[b["time_unit"]]
print("%.0f" % (scale / b["real_time"]))' "$work/inprocess.json")"
inprocess_seed="$(grep '^seed: ' "$work/inprocess.log" || true)"

# The server; it serves until its standard input closes. In development mode
# it reads its templates and icons below the project root.
cd "$root"
mkdir -p "$work/db"
mkfifo "$work/stdin"
# Started without a shell function around it, so that $! is the server
# itself (taskset replaces itself by it), whose CPU time is read below.
server=("$program" serve "$work/db")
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
[ -n "$addr" ] || { echo "bench/web_quote.sh: the server did not start" >&2; exit 1; }
base="http://$addr"
slug="$(awk '/^slug / {print $2}' "$work/server.out")"
body="$(awk '/^body / {print $2}' "$work/server.out")"
maxima="$(sed -n 's/^maxima //p' "$work/server.out")"
path="/api/public/pedido/$slug/cotacao"

# Seed check: the bag prices with every line orderable and the district's fee.
checked="$(curl -fsS -H 'Content-Type: application/json' --data-binary @"$body" "$base$path" | python3 -c 'import json,sys
p = json.load(sys.stdin)
q = p["quote"]
bad = [l for l in q["lines"] if "problem" in l]
if bad or not p["open"]:
    sys.exit("bench/web_quote.sh: the seeded bag did not price as expected: " + json.dumps(p)[:400])
print("quote: %d lines, %d options, subtotal %d, fee %d, total %d cents; open %s" % (
    len(q["lines"]), sum(len(l["options"]) for l in q["lines"]), q["subtotalCents"], q["deliveryFeeCents"],
    q["totalCents"], p["open"]))')"

wrk_run() {  # threads out-file wrk-arguments...
  local threads="$1" out="$2"
  shift 2
  pin "${WRK_CPUS:-}" wrk -t"$threads" -c"$connections" -d"$duration" --latency "$@" >"$out"
}
rate() { awk '/Requests\/sec/ {print $2}' "$1"; }
p99() { awk '$1 == "99%" {print $2}' "$1"; }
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
wrk_run "$threads" "$work/quote.out" -s "$root/bench/web_quote.lua" "$base$path" -- "$body"
quote_ticks=$(($(cpu_ticks) - before))
before="$(cpu_ticks)"
wrk_run "$threads" "$work/healthz.out" "$base/healthz"
health_ticks=$(($(cpu_ticks) - before))
quote_rate="$(rate "$work/quote.out")"
health_rate="$(rate "$work/healthz.out")"

echo "guest limiters' and quote limiter's maxima per minute: $maxima"
echo "seed (in process): ${inprocess_seed#seed: }"
echo "$checked"
echo "wrk: $connections connections, $duration, $threads threads ($thread_note); CPUs: server ${SERVER_CPUS:-any}, wrk ${WRK_CPUS:-any}"
printf '%-52s %12s %10s %14s\n' "measure" "per second" "p99" "per CPU-second"
printf '%-52s %12s %10s %14s\n' "webQuoteFor in process, 1 thread (bench/web_quote)" "$inprocess_rate" "-" "$inprocess_rate"
printf '%-52s %12s %10s %14s\n' "POST $path" "$quote_rate" "$(p99 "$work/quote.out")" \
  "$(per_cpu "$work/quote.out" "$quote_ticks")"
printf '%-52s %12s %10s %14s\n' "GET /healthz (same server, same wrk)" "$health_rate" "$(p99 "$work/healthz.out")" \
  "$(per_cpu "$work/healthz.out" "$health_ticks")"
echo "non-2xx: quote $(bad "$work/quote.out"), healthz $(bad "$work/healthz.out"); socket errors: quote $(errors "$work/quote.out")"
awk -v a="$quote_rate" -v b="$inprocess_rate" 'BEGIN { if (b > 0) printf "ratio: %.2f of the in-process webQuoteFor calls per second (aim: at least 0.50)\n", a / b }'
awk -v a="$(per_cpu "$work/quote.out" "$quote_ticks")" -v b="$inprocess_rate" 'BEGIN {
  if (b > 0 && a + 0 > 0) printf "per CPU-second of the server: %.2f of the in-process calls\n", a / b }'
awk -v h="$health_rate" -v p="$quote_rate" 'BEGIN {
  if (h > p) printf "load generator: not the bottleneck (healthz %.0f/s > quote %.0f/s)\n", h, p;
  else printf "load generator: MAY BE the bottleneck (healthz %.0f/s <= quote %.0f/s)\n", h, p }'
