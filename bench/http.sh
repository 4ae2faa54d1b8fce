#!/usr/bin/env bash
# Load test of the HTTP transport: wrk against GET /healthz on our server and
# against nginx answering a static 200 on another loopback port, 64
# keep-alive connections for 10 seconds each, in the same run. Prints both
# request rates and p99 latencies. The aim is at least half of nginx's rate.
#
# Needs the Debian packages wrk and nginx-light (or nginx): they are not part
# of scripts/deps.sh, since only this benchmark uses them.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build/bench-http}"
duration="${DURATION:-10s}"
connections="${CONNECTIONS:-64}"
threads="${THREADS:-2}"
our_port="${OUR_PORT:-18180}"
nginx_port="${NGINX_PORT:-18181}"

for tool in wrk nginx; do
  if ! command -v "$tool" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$tool" ]; then
    echo "bench/http.sh: $tool is missing; install it with: apt-get install wrk nginx-light" >&2
    exit 1
  fi
done
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANEL_SANITIZE=OFF -DCORVANEL_TESTS=OFF >/dev/null
cmake --build "$build" --target corvanel_http_bench_server >/dev/null

work="$(mktemp -d)"
server_pid=""
nginx_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Our server; it serves until its standard input closes.
mkfifo "$work/stdin"
"$build/internal/web/corvanel_http_bench_server" "127.0.0.1:$our_port" <"$work/stdin" >"$work/server.out" &
server_pid=$!
exec 3>"$work/stdin"

# nginx with a throwaway configuration: a static 200 with the same body.
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { default_type text/plain; return 200 "ok"; }
  }
}
CONF
"$nginx_bin" -c "$work/nginx/nginx.conf" -p "$work/nginx" &
nginx_pid=$!

for _ in $(seq 50); do
  if curl -fs "http://127.0.0.1:$our_port/healthz" >/dev/null && curl -fs "http://127.0.0.1:$nginx_port/" >/dev/null; then
    break
  fi
  sleep 0.1
done

run() {
  wrk -t"$threads" -c"$connections" -d"$duration" --latency "$1" >"$work/wrk.out"
  local rate p99
  rate="$(awk '/Requests\/sec/ {print $2}' "$work/wrk.out")"
  p99="$(awk '$1 == "99%" {print $2}' "$work/wrk.out")"
  echo "$rate $p99"
}

read -r ours_rate ours_p99 < <(run "http://127.0.0.1:$our_port/healthz")
read -r nginx_rate nginx_p99 < <(run "http://127.0.0.1:$nginx_port/")

printf '%-22s %12s %10s\n' "target" "requests/s" "p99"
printf '%-22s %12s %10s\n' "corvanel GET /healthz" "$ours_rate" "$ours_p99"
printf '%-22s %12s %10s\n' "nginx static 200" "$nginx_rate" "$nginx_p99"
awk -v a="$ours_rate" -v b="$nginx_rate" 'BEGIN { if (b > 0) printf "ratio: %.2f of nginx (aim: at least 0.50)\n", a / b }'
exec 3>&-
