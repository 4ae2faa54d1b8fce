#!/usr/bin/env bash
# Load test of the whole program's HTTP path against nginx, in the same run:
# wrk against GET /healthz of the real corvanel program (Release build,
# started as `make run` starts it, with the example configuration and a
# fresh database of its own in a temporary folder, only its ports moved to
# free loopback ports) and against nginx answering `return 200 "ok"` from a
# throwaway configuration (worker_processes auto), on 64 keep-alive
# connections (CONNECTIONS) for 10 seconds each (DURATION).
#
# First it shows that the load generator is not the bottleneck: it loads
# nginx with 2, 4, 6... wrk threads (never more than the cores) until one
# more step raises nginx's rate by less than 5%, and uses the thread count
# before that step for both servers (THREADS skips this search).
#
# Prints, for each server, requests per second, p99 latency and requests
# per CPU-second of the server's own processes (user plus system time, read
# from /proc before and after the run: nginx's master and workers, our one
# process), our resident memory after the load, and the ratio of our rate
# to nginx's. The aim is at least half of nginx's rate. REDUCED=1 adds a
# line for bench/http_server.cpp, our transport with only the /healthz
# handler, which separates the transport's cost from the whole program's.
#
# SERVER_CPUS and WRK_CPUS (taskset lists, e.g. 0-1 and 2-5) pin the
# servers (ours, nginx and the reduced one alike) and wrk, so that the pair
# compares the servers on the same cores with the load generator apart.
#
# Needs the Debian packages wrk and nginx-light: CORVANEL_BENCH_TOOLS=1
# scripts/deps.sh installs them.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build/bench-http}"
duration="${DURATION:-10s}"
connections="${CONNECTIONS:-64}"
cores="$(nproc)"
ticks="$(getconf CLK_TCK)"

nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
pin() {  # cpu list, command...
  local cpus="$1"
  shift
  if [ -n "$cpus" ]; then taskset -c "$cpus" "$@"; else "$@"; fi
}
for tool in wrk "$nginx_bin" curl pgrep; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "bench/http.sh: $tool is missing; install it with: CORVANEL_BENCH_TOOLS=1 scripts/deps.sh" >&2
    exit 1
  fi
done

# The program embeds the browser bundle, as `make build` does.
bash "$root/scripts/bundle.sh" >/dev/null
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANEL_SANITIZE=OFF -DCORVANEL_TESTS=OFF >/dev/null
targets=(corvanel)
if [ "${REDUCED:-0}" = 1 ]; then targets+=(corvanel_http_bench_server); fi
cmake --build "$build" -j 3 --target "${targets[@]}" >/dev/null
program="$build/cmd/corvanel/corvanel"

work="$(mktemp -d)"
ours_pid=""
nginx_pid=""
reduced_pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  for pid in $ours_pid $nginx_pid $reduced_pid; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Free loopback ports: the given one or the first free one from 18180 up,
# each different from those already taken in this run.
taken=" "
port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
pick_port() {
  local p="${1:-18180}"
  if [ -z "${1:-}" ]; then
    while [[ "$taken" == *" $p "* ]] || ! port_free "$p"; do p=$((p + 1)); done
  fi
  echo "$p"
}
ours_port="$(pick_port "${OUR_PORT:-}")"; taken+="$ours_port "
ours_tls_port="$(pick_port "${OUR_TLS_PORT:-}")"; taken+="$ours_tls_port "
nginx_port="$(pick_port "${NGINX_PORT:-}")"; taken+="$nginx_port "
reduced_port="$(pick_port "${REDUCED_PORT:-}")"

wait_for() {  # url pid log: waits up to 60 s for a 200 from url
  for _ in $(seq 600); do
    if curl -fs -o /dev/null "$1"; then return 0; fi
    if ! kill -0 "$2" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "bench/http.sh: $1 did not answer; the end of $3:" >&2
  tail -n 20 "$3" >&2
  exit 1
}

# Our program, as `make run` starts it: the operation file config/config.json
# in its working folder, made from the example, whose database path
# (data/corvanel.db) is relative to that folder. Only the two ports change.
# Variables that would make it read another file or run as a hosted service
# are removed; the program itself clears every CORVANEL_ variable.
mkdir -p "$work/corvanel/config" "$work/corvanel/data"
sed -E -e "s/(\"api\"[[:space:]]*:[[:space:]]*)8080/\1$ours_port/" \
  -e "s/(\"tls\"[[:space:]]*:[[:space:]]*)8443/\1$ours_tls_port/" \
  "$root/config/config.example.json" >"$work/corvanel/config.json"
if ! grep -q "\"api\": *$ours_port" "$work/corvanel/config.json" ||
   ! grep -q "\"tls\": *$ours_tls_port" "$work/corvanel/config.json"; then
  echo "bench/http.sh: config/config.example.json no longer has ports 8080 and 8443 where this script looks" >&2
  exit 1
fi
install -m 600 "$work/corvanel/config.json" "$work/corvanel/config/config.json"
rm "$work/corvanel/config.json"
(
  cd "$work/corvanel"
  exec env -u QUINTOR_CORVANEL_CONFIG -u QUINTOR_CORVANEL_RUN_LAN -u QUINTOR_CORVANEL_TEMP \
    -u ZARNHOST_DATA_DIR -u INVOCATION_ID -u NOTIFY_SOCKET ${SERVER_CPUS:+taskset -c "$SERVER_CPUS"} "$program"
) >"$work/corvanel.log" 2>&1 &
ours_pid=$!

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
${SERVER_CPUS:+taskset -c "$SERVER_CPUS"} "$nginx_bin" -c "$work/nginx/nginx.conf" -p "$work/nginx" 2>"$work/nginx/stderr.log" &
nginx_pid=$!

# The reduced server serves until its standard input closes.
if [ "${REDUCED:-0}" = 1 ]; then
  mkfifo "$work/reduced.stdin"
  ${SERVER_CPUS:+taskset -c "$SERVER_CPUS"} "$build/internal/web/corvanel_http_bench_server" "127.0.0.1:$reduced_port" \
    <"$work/reduced.stdin" >"$work/reduced.log" 2>&1 &
  reduced_pid=$!
  exec 3>"$work/reduced.stdin"
fi

ours_url="http://127.0.0.1:$ours_port/healthz"
nginx_url="http://127.0.0.1:$nginx_port/"
reduced_url="http://127.0.0.1:$reduced_port/healthz"
wait_for "$ours_url" "$ours_pid" "$work/corvanel.log"
wait_for "$nginx_url" "$nginx_pid" "$work/nginx/error.log"
if [ -n "$reduced_pid" ]; then wait_for "$reduced_url" "$reduced_pid" "$work/reduced.log"; fi

# User plus system clock ticks of the given processes, all their threads
# included (the process's own line in /proc sums its threads).
cpu_ticks() {
  local total=0 pid stat
  for pid in "$@"; do
    stat="$(cat "/proc/$pid/stat")"
    read -r -a f <<<"${stat##*) }"  # f[0] is field 3 (state); utime is 14, stime 15
    total=$((total + f[11] + f[12]))
  done
  echo "$total"
}

# One wrk run: writes "rate p99 requests" and warns about failed requests.
wrk_run() {  # threads url
  pin "${WRK_CPUS:-}" wrk -t"$1" -c"$connections" -d"$duration" --latency "$2" >"$work/wrk.out"
  if grep -qE 'Non-2xx|Socket errors' "$work/wrk.out"; then
    grep -E 'Non-2xx|Socket errors' "$work/wrk.out" | sed "s|^ *|bench/http.sh: $2: |" >&2
  fi
  awk '/Requests\/sec/ {rate = $2} $1 == "99%" {p99 = $2} $2 == "requests" && $3 == "in" {n = $1}
       END {print rate, p99, n}' "$work/wrk.out"
}

echo "cores (nproc): $cores"
echo "load: wrk, $connections keep-alive connections, $duration per run"

# How many wrk threads: more until nginx's rate rises by less than 5%.
if [ -n "${THREADS:-}" ]; then
  threads="$THREADS"
  echo "wrk threads: $threads (THREADS given; no search)"
else
  steps=()
  wrk_cores="$cores"
  if [ -n "${WRK_CPUS:-}" ]; then wrk_cores="$(taskset -c "$WRK_CPUS" nproc)"; fi
  for ((t = 2; t <= wrk_cores; t += 2)); do steps+=("$t"); done
  [ ${#steps[@]} -gt 0 ] || steps=(1)
  threads=""
  previous=""
  for t in "${steps[@]}"; do
    read -r rate _ _ < <(wrk_run "$t" "$nginx_url")
    if [ -z "$previous" ]; then
      printf '  nginx with %2d wrk threads: %12.0f requests/s\n' "$t" "$rate"
    else
      gain="$(awk -v a="$rate" -v b="$previous" 'BEGIN { printf "%.1f", (a / b - 1) * 100 }')"
      printf '  nginx with %2d wrk threads: %12.0f requests/s (%+.1f%%)\n' "$t" "$rate" "$gain"
      if awk -v g="$gain" 'BEGIN { exit !(g < 5) }'; then
        echo "wrk threads: $threads ($t threads did not raise nginx's rate by 5% or more, so $threads are not the bottleneck)"
        break
      fi
    fi
    threads="$t"
    previous="$rate"
  done
  if [ ${#steps[@]} -eq 1 ]; then
    echo "wrk threads: $threads (the only step on $cores cores)"
  elif [ "$threads" = "${steps[-1]}" ]; then
    echo "wrk threads: $threads (nginx's rate still rose at the last step; wrk may be the bottleneck)"
  fi
fi

# One measured run: rate, p99, requests per CPU-second of the given pids.
measure() {  # label url pids...
  local label="$1" url="$2" before after rate p99 n cpu per_cpu
  shift 2
  before="$(cpu_ticks "$@")"
  read -r rate p99 n < <(wrk_run "$threads" "$url")
  after="$(cpu_ticks "$@")"
  cpu="$(awk -v t=$((after - before)) -v hz="$ticks" 'BEGIN { printf "%.2f", t / hz }')"
  per_cpu="$(awk -v n="$n" -v c="$cpu" 'BEGIN { if (c > 0) printf "%.0f", n / c; else print "-" }')"
  echo "$label|$rate|$p99|$cpu|$per_cpu"
}

mapfile -t nginx_pids < <(echo "$nginx_pid"; pgrep -P "$nginx_pid")
IFS='|' read -r _ ours_rate ours_p99 ours_cpu ours_per_cpu < <(measure ours "$ours_url" "$ours_pid")
ours_rss="$(awk '$1 == "VmRSS:" {print $2 " " $3}' "/proc/$ours_pid/status")"
IFS='|' read -r _ nginx_rate nginx_p99 nginx_cpu nginx_per_cpu < <(measure nginx "$nginx_url" "${nginx_pids[@]}")
if [ -n "$reduced_pid" ]; then
  IFS='|' read -r _ reduced_rate reduced_p99 reduced_cpu reduced_per_cpu < <(measure reduced "$reduced_url" "$reduced_pid")
fi

echo
row() { printf '%-30s %12s %9s %9s %15s %15s\n' "$@"; }
row "server" "requests/s" "p99" "CPU-s" "requests/CPU-s" "RSS after load"
row "corvanel GET /healthz" "$ours_rate" "$ours_p99" "$ours_cpu" "$ours_per_cpu" "$ours_rss"
row "nginx return 200 \"ok\" (${#nginx_pids[@]} pr.)" "$nginx_rate" "$nginx_p99" "$nginx_cpu" "$nginx_per_cpu" "-"
if [ -n "$reduced_pid" ]; then
  row "transport only GET /healthz" "$reduced_rate" "$reduced_p99" "$reduced_cpu" "$reduced_per_cpu" \
    "$(awk '$1 == "VmRSS:" {print $2 " " $3}' "/proc/$reduced_pid/status")"
fi
echo
awk -v a="$ours_rate" -v b="$nginx_rate" 'BEGIN { if (b > 0) printf "ratio corvanel/nginx, requests/s: %.2f (aim: at least 0.50)\n", a / b }'
awk -v a="$ours_per_cpu" -v b="$nginx_per_cpu" 'BEGIN { if (b > 0) printf "ratio corvanel/nginx, requests per CPU-second: %.2f\n", a / b }'

# Our program stops on SIGTERM like a service stop; give it 15 s.
kill -TERM "$ours_pid"
for _ in $(seq 150); do kill -0 "$ours_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$ours_pid" 2>/dev/null; then
  echo "bench/http.sh: corvanel did not stop within 15 s of SIGTERM; killing it" >&2
  kill -KILL "$ours_pid"
fi
status=0
wait "$ours_pid" || status=$?
ours_pid=""
echo "corvanel stopped on SIGTERM with exit status $status"
