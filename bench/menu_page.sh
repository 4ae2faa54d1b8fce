#!/usr/bin/env bash
# Load test of the guest's menu page, the hot path of every QR scan. The
# server holds the menu of bench/menu (300 items in 30 categories, each with
# tags, options and allergens), translated into English, with orders on and
# English offered. wrk runs on 16 keep-alive connections, each request
# taking gzip as phones do, against, in turn:
#   - GET /cardapio/casa (the establishment's link),
#   - GET /cardapio/casa?lang=en (the same in English),
#   - GET /m/<token>/cardapio (the table's link, with the order props of
#     300 items),
#   - GET /m/<token>/cardapio of an establishment with the same menu in the
#     app-style presentation (rail, rows and the MenuApp props of 300 items
#     with their app keys),
#   - GET /healthz of the same server (plain), to show the load generator's
#     ceiling;
# then nginx (started on loopback, pinned like the server) serves each page's
# bytes from a file under the same wrk, the gzipped bytes the server sent
# through gzip_static: the physical reference of a page of that size. It prints, per page: the rate, p99, the ratio to /healthz and to
# nginx, the server's CPU per page (its user plus system time over the pages
# answered) and the page's size plain and gzipped. Aims: p99 under 30 ms,
# at least 0.25 of /healthz, the table page under 250 KB.
# Then /cardapio/casa with the menu-view count against the same requests
# marked as a prefetch (not counted), with their ratio (aim: at least 0.9),
# and the time of one render of /privacidade/casa.
# Then headless Chromium opens a small page (the privacy page: the browser's
# own floor on this machine), the table page (island mounted, filter pass)
# and the app page (island mounted, dish sheet open), each also with the CPU
# slowed down four times (time to interactive), each in a new tab (the
# browser starts the tab's renderer first) and again in that warm tab, at a
# name on the network over plain HTTP as a guest's phone reaches the server
# (the loopback address is a secure origin, where the opener policy gives a
# new tab's page a renderer of its own: the floor is shown that way too).
# Aims: the table page's island under 150 ms, the app page's under 250 ms, a
# filter pass under 8 ms and a sheet opened under 50 ms at worst, under
# 600 ms to interactive slowed down.
#
# SERVER_CPUS and WRK_CPUS (taskset lists, e.g. 0-3 and 4-7) pin the server
# (and nginx) and wrk; THREADS is wrk's threads (4), DURATION each run's
# length (10s), BUILD_DIR the Release tree (built when needed), BROWSER=0
# skips the browser part.
#
# Needs the Debian packages wrk, nginx-light and chromium
# (CORVANEL_BENCH_TOOLS=1 scripts/deps.sh) and the bundle (scripts/bundle.sh).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build/bench-menu-page}"
duration="${DURATION:-10s}"
connections=16
threads="${THREADS:-4}"
nginx_bin="${NGINX:-/usr/sbin/nginx}"

if ! command -v wrk >/dev/null 2>&1; then
  echo "bench/menu_page.sh: wrk is missing; install it with: CORVANEL_BENCH_TOOLS=1 scripts/deps.sh" >&2
  exit 1
fi

pin() {  # cpu list, command...
  local cpus="$1"
  shift
  if [ -n "$cpus" ]; then taskset -c "$cpus" "$@"; else "$@"; fi
}

bash "$root/scripts/bundle.sh" >/dev/null
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANEL_SANITIZE=OFF -DCORVANEL_TESTS=OFF \
  -DCORVANEL_BENCH=ON >/dev/null
cmake --build "$build" -j 4 --target corvanel_menu_page_bench_server >/dev/null
build="$(cd "$build" && pwd)"
program="$build/bench/corvanel_menu_page_bench_server"

work="$(mktemp -d)"
server_pid=""
nginx_pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/stdin"
# Started without a shell function around it, so that $! is the server
# itself (taskset replaces itself by it), whose CPU time is read below.
server=("$program" "$work")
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
[ -n "$addr" ] || { echo "bench/menu_page.sh: the server did not start" >&2; exit 1; }
base="http://$addr"
token="$(awk '/^token / {print $2}' "$work/server.out")"
apptoken="$(awk '/^apptoken / {print $2}' "$work/server.out")"

# User plus system clock ticks of a process, all its threads included.
cpu_ticks() {  # pid
  local stat
  stat="$(cat "/proc/$1/stat")"
  read -r -a f <<<"${stat##*) }"  # f[0] is field 3 (state); utime is 14, stime 15
  echo $((f[11] + f[12]))
}
wrk_run() {  # out-file url [wrk options…]
  local out="$1" url="$2"
  shift 2
  pin "${WRK_CPUS:-}" wrk -t"$threads" -c"$connections" -d"$duration" --latency "$@" "$url" >"$out"
}
# The pages are asked for as phones ask: gzip accepted.
gzip_header=(-H 'Accept-Encoding: gzip')
run() { # name path [wrk options…]: wrk against the server, with the server's CPU ticks of the run
  local name="$1" path="$2" before
  shift 2
  before="$(cpu_ticks "$server_pid")"
  wrk_run "$work/$name.out" "$base$path" "$@"
  echo $(($(cpu_ticks "$server_pid") - before)) >"$work/$name.ticks"
  local status
  status="$(curl -s -o /dev/null -w '%{http_code}' "$base$path")"
  [ "$status" = 200 ] || { echo "bench/menu_page.sh: $path answered $status" >&2; exit 1; }
}
rate() { awk '/Requests\/sec/ {print $2}' "$work/$1.out"; }
p99() { awk '$1 == "99%" {print $2}' "$work/$1.out"; }
bad() { awk '/Non-2xx/ {print $NF}' "$work/$1.out"; }
cpu_ms() {  # name: the server's CPU milliseconds per answered request
  awk -v t="$(cat "$work/$1.ticks")" -v hz="$(getconf CLK_TCK)" '$2 == "requests" && $3 == "in" {n = $1}
    END { if (n > 0) printf "%.3f", t / hz * 1000 / n; else print "-" }' "$work/$1.out"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "-" }'; }

pages=("est|/cardapio/casa" "en|/cardapio/casa?lang=en" "table|/m/$token/cardapio" "app|/m/$apptoken/cardapio")
# Each page's bytes, plain and as the server gzips them, before the load.
for row in "${pages[@]}"; do
  name="${row%%|*}"
  path="${row#*|}"
  curl -fsS -o "$work/$name.html" "$base$path"
  curl -fsS -o "$work/$name.gz" -H 'Accept-Encoding: gzip' "$base$path"
done

for row in "${pages[@]}"; do run "${row%%|*}" "${row#*|}" "${gzip_header[@]}"; done
# The load generator's ceiling, as before: a plain request.
run health "/healthz"

# nginx serving each page's bytes from a file, pinned like the server.
nginx_note="nginx missing (CORVANEL_BENCH_TOOLS=1 scripts/deps.sh); no reference"
if [ -x "$nginx_bin" ]; then
  mkdir -p "$work/nginx/html" "$work/nginx/tmp"
  # nginx's workers may run as another user: they need to reach the files.
  chmod o+x "$work"
  chmod -R a+rX "$work/nginx"
  # The same bytes, plain and gzipped (served to requests that take gzip).
  for row in "${pages[@]}"; do
    cp "$work/${row%%|*}.html" "$work/nginx/html/${row%%|*}.html"
    cp "$work/${row%%|*}.gz" "$work/nginx/html/${row%%|*}.html.gz"
  done
  chmod -R a+rX "$work/nginx/html"
  nginx_workers="$(pin "${SERVER_CPUS:-}" nproc)"
  cat >"$work/nginx/nginx.conf" <<EOF
worker_processes $nginx_workers;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  sendfile on;
  gzip_static on;
  gzip_vary on;
  keepalive_requests 1000000;
  default_type text/html;
  server {
    listen 127.0.0.1:0;
    root $work/nginx/html;
  }
}
EOF
  # nginx wants a port of its own: pick a free one.
  nginx_port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  sed -i "s/listen 127.0.0.1:0;/listen 127.0.0.1:$nginx_port;/" "$work/nginx/nginx.conf"
  nginx_cmd=("$nginx_bin" -e "$work/nginx/error.log" -p "$work/nginx" -c "$work/nginx/nginx.conf")
  if [ -n "${SERVER_CPUS:-}" ]; then nginx_cmd=(taskset -c "$SERVER_CPUS" "${nginx_cmd[@]}"); fi
  "${nginx_cmd[@]}" 2>"$work/nginx/start.log" &
  nginx_pid=$!
  for _ in $(seq 50); do
    curl -fsS -o /dev/null "http://127.0.0.1:$nginx_port/est.html" 2>/dev/null && break
    sleep 0.1
  done
  if curl -fsS -o /dev/null "http://127.0.0.1:$nginx_port/est.html" 2>/dev/null; then
    for row in "${pages[@]}"; do
      name="${row%%|*}"
      wrk_run "$work/nginx_$name.out" "http://127.0.0.1:$nginx_port/$name.html" "${gzip_header[@]}"
    done
    nginx_note="nginx $($nginx_bin -v 2>&1 | sed 's/.*\///'), $nginx_workers workers, the same bytes from files (gzip_static)"
  else
    nginx_note="nginx did not start: $(head -c 300 "$work/nginx/start.log" "$work/nginx/error.log" 2>/dev/null | tr '\n' ' ')"
  fi
fi

health="$(rate health)"
echo "wrk: $connections connections, $duration, $threads threads; CPUs: server and nginx ${SERVER_CPUS:-any}, wrk ${WRK_CPUS:-any}; load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "reference: $nginx_note"
printf '%-26s %9s %9s %8s %9s %8s %9s %9s %9s\n' "page" "per sec" "p99" "/healthz" "nginx/s" "/nginx" "CPU ms" "bytes" "gzipped"
for row in "${pages[@]}"; do
  name="${row%%|*}"
  path="${row#*|}"
  label="$path"
  [ "$name" = table ] && label="/m/{token}/cardapio"
  [ "$name" = app ] && label="/m/{token}/cardapio (app)"
  nginx_rate="-"
  [ -f "$work/nginx_$name.out" ] && nginx_rate="$(awk '/Requests\/sec/ {print $2}' "$work/nginx_$name.out")"
  printf '%-26s %9s %9s %8s %9s %8s %9s %9s %9s\n' "$label" "$(rate "$name")" "$(p99 "$name")" \
    "$(ratio "$(rate "$name")" "$health")" "$nginx_rate" "$(ratio "$(rate "$name")" "$nginx_rate")" \
    "$(cpu_ms "$name")" "$(stat -c %s "$work/$name.html")" "$(stat -c %s "$work/$name.gz")"
  [ -z "$(bad "$name")" ] || echo "  non-2xx answers: $(bad "$name")"
done
printf '%-26s %9s %9s %8s %9s %8s %9s\n' "/healthz" "$health" "$(p99 health)" "" "" "" "$(cpu_ms health)"
echo "app page / classic table page: rate $(ratio "$(rate app)" "$(rate table)")"
echo "aims: p99 under 30 ms and at least 0.25 of /healthz per page; the table page under 250 KB"
awk -v h="$health" -v p="$(rate table)" 'BEGIN {
  if (h > p) printf "load generator: not the bottleneck (healthz %.0f/s > table page %.0f/s)\n", h, p;
  else printf "load generator: MAY BE the bottleneck (healthz %.0f/s <= table page %.0f/s)\n", h, p }'

# Menu-view counting: the establishment's link with every answer counted
# (at most 50 written per second) against the same requests marked as a
# prefetch, which the counting wrapper serves without counting; then one
# render of the privacy page, which is never kept (every provider, every
# read).
wrk_run "$work/views_on.out" "$base/cardapio/casa" "${gzip_header[@]}"
wrk_run "$work/views_off.out" "$base/cardapio/casa" "${gzip_header[@]}" -H "Purpose: prefetch"
echo "menu views: counted $(rate views_on)/s, not counted $(rate views_off)/s," \
  "ratio $(ratio "$(rate views_on)" "$(rate views_off)") (aim: at least 0.9)"
echo "privacy page: one render of /privacidade/casa in" \
  "$(curl -fsS -o /dev/null -w '%{time_total}' "$base/privacidade/casa") s"

if [ "${BROWSER:-1}" != 0 ] && command -v "${CORVANEL_CHROMIUM:-/usr/bin/chromium}" >/dev/null 2>&1; then
  node "$root/bench/menu_page_browser.mjs" "$base/m/$token/cardapio" "$base/privacidade/casa"
  node "$root/bench/menu_app_browser.mjs" "$base/m/$apptoken/cardapio"
  # The app menu's suggestion rule, in the module tests' runner.
  (cd "$root/apps/corvanel/web" && npx vitest bench --run bench/suggestions.bench.ts)
elif [ "${BROWSER:-1}" != 0 ]; then
  echo "browser: chromium missing, skipped"
fi
