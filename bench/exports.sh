#!/usr/bin/env bash
# The report exports through the real server (bench/exports_server.cpp): the
# report year plus 100,000 calls in the last 30 days and 60,000 audit
# entries. Over loopback with curl, one export at a time: the call history
# (secao=chamados, periodo=30d) as CSV, XLSX and PDF and the activity log
# (tipo=atividade) as CSV and XLSX; for each the time, the bytes and the
# server's peak resident memory during that export (VmHWM, reset before each
# one), beside the floors the server measured at start-up:
#   CSV   the same rows read by raw sqlite3 and written with fprintf;
#   XLSX  WriteSheets alone over 100,000 rows in memory;
#   PDF   WriteReport alone over a written spool file;
# and the 100,000-row history read once in OFFSET batches and once by keyset.
# Each time is shown twice: elapsed, and the CPU time spent on it (of all the
# server's threads for an export, of the measuring thread for a floor), the
# steadier figure when the machine is busy with other work.
# Aims: CSV within 2 × its floor with a flat RSS; XLSX peak RSS about the
# compressed workbook plus a constant.
#
# BUILD_DIR is the Release tree (built when needed).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build/bench-exports}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANEL_SANITIZE=OFF -DCORVANEL_TESTS=OFF \
  -DCORVANEL_BENCH=ON >/dev/null
cmake --build "$build" -j 3 --target corvanel_exports_bench_server >/dev/null
build="$(cd "$build" && pwd)"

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
CORVANEL_TEMP_DIR="$work/spool" "$build/bench/corvanel_exports_bench_server" "$work" <"$work/stdin" \
  >"$work/server.out" 2>"$work/server.log" &
server_pid=$!
exec 3>"$work/stdin"
addr=""
for _ in $(seq 3000); do
  addr="$(grep -E '^127\.0\.0\.1:[0-9]+$' "$work/server.out" || true)"
  [ -n "$addr" ] && break
  sleep 0.1
done
if [ -z "$addr" ]; then
  echo "bench/exports.sh: the server did not start" >&2
  cat "$work/server.log" >&2
  exit 1
fi
cookie="$(awk '/^cookie / {print $2}' "$work/server.out")"
# floor <name>: "<ms> <bytes> <cpu ms>".
floor() { awk -v n="$1" '$1 == "floor" && $2 == n {print $3 " " $4 " " $5}' "$work/server.out"; }
# The CPU time of every thread of the server so far, in ms.
server_cpu() { cat /proc/"$server_pid"/task/*/schedstat 2>/dev/null | awk '{ns += $1} END {printf "%.1f", ns / 1e6}'; }

echo "history read, 100000 rows:"
printf '  %-8s %10s ms %10s cpu ms\n' offset $(floor history-offset | cut -d' ' -f1,3) \
  keyset $(floor history-keyset | cut -d' ' -f1,3)
echo
printf '%-22s %10s %10s %12s %12s %10s %10s %12s\n' export "ms" "cpu ms" "bytes" "peak RSS MB" "floor ms" \
  "floor cpu" "floor bytes"
run() {
  local name="$1" query="$2" ext="$3" fl="$4" rss cpu0 cpu
  echo 5 >"/proc/$server_pid/clear_refs"
  local out
  cpu0="$(server_cpu)"
  out="$(curl -s -o "$work/out.$ext" -H "Cookie: corvanel_session=$cookie" -H "X-Forwarded-Proto: https" \
    -w '%{http_code} %{time_total} %{size_download}' "http://$addr/admin/relatorios/export.$ext?$query")"
  cpu="$(awk -v a="$cpu0" -v b="$(server_cpu)" 'BEGIN {printf "%.1f", b - a}')"
  rss="$(awk '/^VmHWM/ {printf "%.1f", $2 / 1024}' "/proc/$server_pid/status")"
  read -r code secs bytes <<<"$out"
  [ "$code" = 200 ] || { echo "$name: status $code" >&2; exit 1; }
  local f fms fbytes fcpu
  f="$(floor "$fl")"
  read -r fms fbytes fcpu <<<"$f"
  printf '%-22s %10.1f %10s %12s %12s %10s %10s %12s\n' "$name" "$(awk -v s="$secs" 'BEGIN {print s * 1000}')" \
    "$cpu" "$bytes" "$rss" "$fms" "$fcpu" "$fbytes"
}
run "chamados csv" "periodo=30d&secao=chamados" csv csv
run "chamados xlsx" "periodo=30d&secao=chamados" xlsx xlsx
run "chamados pdf" "periodo=30d&secao=chamados" pdf pdf
run "atividade csv" "periodo=30d&tipo=atividade" csv csv
run "atividade xlsx" "periodo=30d&tipo=atividade" xlsx xlsx
echo
echo "idle RSS MB: $(awk '/^VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$server_pid/status")"
