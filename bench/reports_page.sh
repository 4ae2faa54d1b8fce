#!/usr/bin/env bash
# The reports page through the real server over a year of a busy restaurant
# (bench/fixtures/report_year.h). GET /admin/relatorios?periodo=12m once per
# tab (summary, "financeiro", "atividade"), REQUESTS requests each (50) one
# after the other with curl on one keep-alive connection, after 3 warm-up
# requests; prints the median and p95 of each tab beside the raw-SQL time of
# the report queries one page issues (the "page set" of bench/reports for
# 12m: the same statements on a plain SQLite connection, no zone conversion,
# no view building, no rendering) and the ratio. Aim: each tab's median
# within 1.5 × raw + 20 ms.
#
# BUILD_DIR is the Release tree (built when needed); RAW_MS skips running
# bench/reports and takes the raw time as given.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build/bench-reports-page}"
requests="${REQUESTS:-50}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANEL_SANITIZE=OFF -DCORVANEL_TESTS=OFF \
  -DCORVANEL_BENCH=ON >/dev/null
cmake --build "$build" -j 3 --target corvanel_reports_page_bench_server reports_bench >/dev/null
build="$(cd "$build" && pwd)"

raw="${RAW_MS:-}"
if [ -z "$raw" ]; then
  raw="$("$build/bench/reports/reports_bench" --benchmark_filter='/12m$' --benchmark_repetitions=3 2>/dev/null |
    awk '/period 12m/ {p = 1} p && /^page set/ {print $(NF - 1); exit}')"
fi
if [ -z "$raw" ]; then
  echo "bench/reports_page.sh: no raw page-set time from bench/reports" >&2
  exit 1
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

mkfifo "$work/stdin"
"$build/bench/corvanel_reports_page_bench_server" "$work" <"$work/stdin" >"$work/server.out" 2>"$work/server.log" &
server_pid=$!
exec 3>"$work/stdin"
addr=""
for _ in $(seq 1200); do
  addr="$(grep -E '^127\.0\.0\.1:[0-9]+$' "$work/server.out" || true)"
  [ -n "$addr" ] && break
  sleep 0.1
done
if [ -z "$addr" ]; then
  echo "bench/reports_page.sh: the server did not start" >&2
  cat "$work/server.log" >&2
  exit 1
fi
cookie="$(awk '/^cookie / {print $2}' "$work/server.out")"

# The times in ms of `requests` requests of one URL (after 3 warm-ups), one
# per line, on one connection.
times() {
  local url="$1" args=() i
  for i in $(seq $((requests + 3))); do args+=(-o /dev/null "$url"); done
  curl -s -H "Cookie: corvanel_session=$cookie" -H "X-Forwarded-Proto: https" \
    -w '%{http_code} %{time_total}\n' "${args[@]}" | tail -n "$requests" |
    awk '$1 != 200 {print "status " $1 > "/dev/stderr"; exit 1} {printf "%.3f\n", $2 * 1000}'
}

printf '%-12s %10s %10s %10s %12s %8s\n' "tab" "median ms" "p95 ms" "raw ms" "median/raw" "aim"
for tab in "" financeiro atividade; do
  url="http://$addr/admin/relatorios?periodo=12m"
  [ -n "$tab" ] && url="$url&aba=$tab"
  times "$url" | sort -n >"$work/t"
  median="$(awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}' "$work/t")"
  p95="$(awk '{v[NR] = $1} END {i = int(NR * 0.95 + 0.999); if (i < 1) i = 1; print v[i]}' "$work/t")"
  awk -v tab="${tab:-resumo}" -v m="$median" -v p="$p95" -v r="$raw" 'BEGIN {
    aim = r * 1.5 + 20
    printf "%-12s %10.1f %10.1f %10.1f %12.2f %8s\n", tab, m, p, r, m / r, (m <= aim) ? "met" : "missed"
  }'
done
