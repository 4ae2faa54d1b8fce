#!/usr/bin/env bash
# Load test of the guest's bill read. Prints:
#   - reads per second and p99 of GET /api/public/m/{token}/bill through the
#     whole web server (every middleware step, a real WAL database file),
#     with wrk on 16 keep-alive connections for 10 seconds, for an open bill
#     of 30 lines with Pix on a CNPJ key (the QR cache is warm after the
#     first read); the bill read limiters' maxima are raised through their
#     constructors (printed by the server): the only difference from
#     production;
#   - the same wrk against GET /healthz of the same server, and the ratio;
#   - the fan-out of one payment: PHONES guest streams on the table, each
#     reading the bill again on every "bill" cue; one cash payment through
#     the staff API; the time until every phone has read the new bill,
#     median and p99 over PAYMENTS payments. The server admits at most 8
#     guest streams per table, so that is the default.
# Aims: read p99 under 10 ms, fan-out p99 under 200 ms.
# Needs the Debian package wrk (CORVANEL_BENCH_TOOLS=1 scripts/deps.sh) and Node.js.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build/bench-bill}"
duration="${DURATION:-10s}"
connections=16
threads="${THREADS:-4}"
phones="${PHONES:-8}"
payments="${PAYMENTS:-50}"

if ! command -v wrk >/dev/null 2>&1; then
  echo "bench/bill_public.sh: wrk is missing; install it with: CORVANEL_BENCH_TOOLS=1 scripts/deps.sh (apt-get install wrk)" >&2
  exit 1
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANEL_SANITIZE=OFF -DCORVANEL_TESTS=OFF \
  -DCORVANEL_BENCH=ON >/dev/null
cmake --build "$build" --target corvanel_bill_public_bench_server >/dev/null
program="$build/bench/corvanel_bill_public_bench_server"

work="$(mktemp -d)"
server_pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/stdin"
"$program" "$work" <"$work/stdin" >"$work/server.out" 2>"$work/server.log" &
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
[ -n "$addr" ] || { echo "bench/bill_public.sh: the server did not start" >&2; exit 1; }
base="http://$addr"
token="$(awk '$1 == "token" {print $2}' "$work/server.out")"
bill="$(awk '$1 == "bill-id" {print $2}' "$work/server.out")"
read -r _ session csrf < <(grep '^staff ' "$work/server.out")

# Warm the QR cache and check the answer carries the 30 lines and the code.
curl -fsS "$base/api/public/m/$token/bill" | python3 -c '
import json, sys
b = json.load(sys.stdin)["bill"]
assert len(b["items"]) == 30 and b["pix"], "bill of 30 lines with Pix expected"'

wrk -t"$threads" -c"$connections" -d"$duration" --latency -H "Cookie: corvanel_visitor=abcdefghijklmnopqrstuvwxyz" \
  "$base/api/public/m/$token/bill" >"$work/bill.out"
wrk -t"$threads" -c"$connections" -d"$duration" --latency "$base/healthz" >"$work/healthz.out"

bill_rate="$(awk '/Requests\/sec/ {print $2}' "$work/bill.out")"
bill_p99="$(awk '$1 == "99%" {print $2}' "$work/bill.out")"
bill_bad="$(awk '/Non-2xx/ {print $NF}' "$work/bill.out")"
health_rate="$(awk '/Requests\/sec/ {print $2}' "$work/healthz.out")"
health_p99="$(awk '$1 == "99%" {print $2}' "$work/healthz.out")"

grep '^bill read limiter maxima' "$work/server.out"
printf '%-44s %12s %10s\n' "measure" "per second" "p99"
printf '%-44s %12s %10s\n' "GET guest bill, 30 lines + Pix ($connections conns)" "$bill_rate" "$bill_p99"
printf '%-44s %12s %10s\n' "GET /healthz (same server, same wrk)" "$health_rate" "$health_p99"
echo "guest bill non-2xx: ${bill_bad:-0}"
awk -v a="$bill_rate" -v b="$health_rate" 'BEGIN { if (b > 0) printf "ratio bill/healthz: %.2f\n", a / b }'

read -r _ n p median p99 < <(node "$root/bench/bill_public_fanout.mjs" "$base" "$token" "$bill" "$session" "$csrf" \
  "$phones" "$payments" | grep '^fanout ')
echo "fan-out of one payment to $n phones on one table, $p payments: median ${median} ms, p99 ${p99} ms (aim: p99 under 200 ms)"
