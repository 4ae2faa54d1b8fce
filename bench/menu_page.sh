#!/usr/bin/env bash
# Load test of the guest's menu page, the hot path of every QR scan (nothing
# of it is cached on the server). The server holds the menu of bench/menu
# (300 items in 30 categories, each with tags, options and allergens),
# translated into English, with orders on and English offered. wrk runs on
# 16 keep-alive connections for 10 seconds against, in turn:
#   - GET /cardapio/casa (the establishment's link),
#   - GET /cardapio/casa?lang=en (the same in English),
#   - GET /m/<token>/cardapio (the table's link, with the order props of
#     300 items),
#   - GET /m/<token>/cardapio of an establishment with the same menu in the
#     app-style presentation (rail, rows and the MenuApp props of 300 items
#     with their app keys), also compared with the classic table page,
#   - GET /healthz of the same server, to show the load generator's ceiling;
# and prints each rate, p99, its ratio to /healthz and the page's size plain
# and gzipped. Aim: p99 under 30 ms per page. Then headless Chromium opens the
# table page and measures the time to the island mounted and one filter pass
# (aim: under 16 ms).
#
# Needs the Debian packages wrk and chromium (CORVANEL_BENCH_TOOLS=1
# scripts/deps.sh) and the bundle (scripts/bundle.sh).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build/bench-menu-page}"
duration="${DURATION:-10s}"
connections=16
threads="${THREADS:-4}"

if ! command -v wrk >/dev/null 2>&1; then
  echo "bench/menu_page.sh: wrk is missing; install it with: CORVANEL_BENCH_TOOLS=1 scripts/deps.sh (apt-get install wrk)" >&2
  exit 1
fi

bash "$root/scripts/bundle.sh" >/dev/null
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANEL_SANITIZE=OFF -DCORVANEL_TESTS=OFF \
  -DCORVANEL_BENCH=ON >/dev/null
cmake --build "$build" --target corvanel_menu_page_bench_server >/dev/null
program="$build/bench/corvanel_menu_page_bench_server"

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
[ -n "$addr" ] || { echo "bench/menu_page.sh: the server did not start" >&2; exit 1; }
base="http://$addr"
token="$(awk '/^token / {print $2}' "$work/server.out")"
apptoken="$(awk '/^apptoken / {print $2}' "$work/server.out")"

run() { # name path
  wrk -t"$threads" -c"$connections" -d"$duration" --latency "$base$2" >"$work/$1.out"
  local status
  status="$(curl -s -o /dev/null -w '%{http_code}' "$base$2")"
  [ "$status" = 200 ] || { echo "bench/menu_page.sh: $2 answered $status" >&2; exit 1; }
}
rate() { awk '/Requests\/sec/ {print $2}' "$work/$1.out"; }
p99() { awk '$1 == "99%" {print $2}' "$work/$1.out"; }
bad() { awk '/Non-2xx/ {print $NF}' "$work/$1.out"; }
size() { curl -s -o /dev/null -w '%{size_download}' "$base$1"; }
gzsize() { curl -s -o /dev/null -H 'Accept-Encoding: gzip' -w '%{size_download}' "$base$1"; }

run est "/cardapio/casa"
run en "/cardapio/casa?lang=en"
run table "/m/$token/cardapio"
run app "/m/$apptoken/cardapio"
run health "/healthz"

health="$(rate health)"
printf '%-28s %10s %9s %9s %10s %10s\n' "page" "per second" "p99" "/healthz" "bytes" "gzipped"
for row in "est|/cardapio/casa" "en|/cardapio/casa?lang=en" "table|/m/$token/cardapio" "app|/m/$apptoken/cardapio"; do
  name="${row%%|*}"
  path="${row#*|}"
  label="$path"
  [ "$name" = table ] && label="/m/{token}/cardapio"
  [ "$name" = app ] && label="/m/{token}/cardapio (app)"
  printf '%-28s %10s %9s %9s %10s %10s\n' "$label" "$(rate "$name")" "$(p99 "$name")" \
    "$(awk -v a="$(rate "$name")" -v h="$health" 'BEGIN { printf "%.3f", a / h }')" "$(size "$path")" "$(gzsize "$path")"
  [ -z "$(bad "$name")" ] || echo "  non-2xx answers: $(bad "$name")"
done
printf '%-28s %10s %9s\n' "/healthz" "$health" "$(p99 health)"
echo "app page / classic table page: rate $(awk -v a="$(rate app)" -v c="$(rate table)" 'BEGIN { printf "%.3f", a / c }')"
echo "aim: p99 under 30 ms per page; the load generator is not the bottleneck while /healthz runs far faster"

if command -v "${CORVANEL_CHROMIUM:-/usr/bin/chromium}" >/dev/null 2>&1; then
  node "$root/bench/menu_page_browser.mjs" "$base/m/$token/cardapio"
  node "$root/bench/menu_app_browser.mjs" "$base/m/$apptoken/cardapio"
else
  echo "browser: chromium missing, skipped"
fi
# The app menu's suggestion rule, in the module tests' runner.
(cd "$root/apps/corvanel/web" && npx vitest bench --run bench/suggestions.bench.ts)
