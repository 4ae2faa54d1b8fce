#!/usr/bin/env bash
# Memory soak of the whole program under event streams. The real corvanel
# program (Release build) is started on loopback as `make run` starts it,
# with an operation file of its own in a temporary folder and a fresh
# database that bench/memory_soak_seed.cpp filled first: two establishments
# with 120 tables each, open orders and bills on every second table, pending
# calls, 25 waiters with sessions each, a TV and a kitchen link with 10
# devices each. Then bench/memory_soak_streams.py plays ROUNDS rounds
# (default 30): STREAMS event streams (default 1300: staff and kitchen
# displays over HTTPS, TV boards and guest phones over HTTP) opened at once,
# a few guest calls made and cancelled while they are open, all closed.
#
# Prints the program's resident memory (VmRSS) after every round, SETTLE
# seconds (default 12) after its streams closed, and once more after IDLE
# seconds (default 15) without load, then PASS or FAIL against the aims. The
# waits let the load drop as it does between two rushes: the handler threads
# a round added end after 10 s without work, and the program then gives the
# allocator's free pages back. The aims:
#   - the last round ends within 5% of the memory after the first round
#     (nothing grows with every round);
#   - the idle memory after the whole load is under 150 MB.
# Exits 1 when an aim is missed.
#
# PROGRAM names an already built corvanel and skips its build (SEEDER the
# same for the seeding program); LOG names a file that gets the program's log.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build/bench-memory}"
rounds="${ROUNDS:-30}"
streams="${STREAMS:-1300}"
settle="${SETTLE:-12}"
idle="${IDLE:-15}"

for tool in python3 curl; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "bench/memory_soak.sh: $tool is missing" >&2
    exit 1
  fi
done

program="${PROGRAM:-}"
seeder="${SEEDER:-}"
if [ -z "$program" ] || [ -z "$seeder" ]; then
  # The program embeds the browser bundle, as `make build` does.
  bash "$root/scripts/bundle.sh" >/dev/null
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANEL_SANITIZE=OFF -DCORVANEL_TESTS=OFF \
    -DCORVANEL_BENCH=ON >/dev/null
  cmake --build "$build" -j 3 --target corvanel corvanel_memory_soak_seed >/dev/null
  program="${program:-$build/cmd/corvanel/corvanel}"
  seeder="${seeder:-$build/bench/corvanel_memory_soak_seed}"
fi

work="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  if [ -n "${LOG:-}" ]; then cp "$work/corvanel.log" "$LOG" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
http_port=18280
while ! port_free "$http_port"; do http_port=$((http_port + 1)); done
tls_port=$((http_port + 1))
while ! port_free "$tls_port"; do tls_port=$((tls_port + 1)); done

mkdir -p "$work/data"
"$seeder" "$work/data/corvanel.db" >"$work/seed.txt"

cat >"$work/config.json" <<JSON
{
  "execution": {"action": "serve"},
  "database": {"path": "$work/data/corvanel.db"},
  "ports": {"api": $http_port, "tls": $tls_port},
  "urls": {"api": "http://127.0.0.1:$http_port", "staff": ""},
  "network": {"host": "127.0.0.1"},
  "environment": {"CORVANEL_LOG_LEVEL": "warn", "CORVANEL_LOG_FORMAT": "text"}
}
JSON
chmod 600 "$work/config.json"
(
  cd "$work"
  exec env -u QUINTOR_CORVANEL_RUN_LAN -u QUINTOR_CORVANEL_TEMP -u ZARNHOST_DATA_DIR -u INVOCATION_ID \
    -u NOTIFY_SOCKET QUINTOR_CORVANEL_CONFIG="$work/config.json" "$program"
) >"$work/corvanel.log" 2>&1 &
pid=$!

for _ in $(seq 600); do
  if curl -fs -o /dev/null "http://127.0.0.1:$http_port/healthz"; then break; fi
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "bench/memory_soak.sh: the program stopped; the end of its log:" >&2
    tail -n 20 "$work/corvanel.log" >&2
    exit 1
  fi
  sleep 0.1
done
curl -fs -o /dev/null "http://127.0.0.1:$http_port/healthz" || { echo "bench/memory_soak.sh: no answer" >&2; exit 1; }
rss() { awk '$1 == "VmRSS:" {print $2}' "/proc/$pid/status"; }
started_rss="$(rss)"

ROUNDS="$rounds" STREAMS="$streams" SETTLE="$settle" IDLE="$idle" \
  python3 "$root/bench/memory_soak_streams.py" "$pid" "127.0.0.1:$http_port" "127.0.0.1:$tls_port" \
  "$work/seed.txt" "$work/rounds.txt"

mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
first="$(awk '$1 == "round" && $2 == 1 {print $3}' "$work/rounds.txt")"
last="$(awk '$1 == "round" {v = $3} END {print v}' "$work/rounds.txt")"
idle_rss="$(awk '$1 == "idle" {print $2}' "$work/rounds.txt")"
refused="$(awk '$1 == "round" {n += $5} END {print n + 0}' "$work/rounds.txt")"
[ -n "$first" ] && [ -n "$idle_rss" ] || { echo "bench/memory_soak.sh: the generator failed" >&2; exit 1; }

echo
echo "RSS at start (seeded, before any stream): $(mb "$started_rss") MB"
echo "RSS after round 1:                         $(mb "$first") MB"
echo "RSS after round $rounds:                        $(mb "$last") MB"
echo "RSS idle ${idle} s after the load:            $(mb "$idle_rss") MB"
echo "streams refused over all rounds: $refused"
status=0
if awk -v a="$last" -v b="$first" 'BEGIN { exit !(a <= b * 1.05) }'; then
  echo "PASS: round $rounds within 5% of round 1 ($(awk -v a="$last" -v b="$first" 'BEGIN { printf "%+.1f%%", (a / b - 1) * 100 }'))"
else
  echo "FAIL: round $rounds grew past 5% of round 1 ($(awk -v a="$last" -v b="$first" 'BEGIN { printf "%+.1f%%", (a / b - 1) * 100 }'))"
  status=1
fi
if [ "$idle_rss" -lt $((150 * 1024)) ]; then
  echo "PASS: idle after the load under 150 MB"
else
  echo "FAIL: idle after the load at or over 150 MB"
  status=1
fi

kill -TERM "$pid"
for _ in $(seq 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid"; fi
wait "$pid" 2>/dev/null || true
pid=""
exit "$status"
