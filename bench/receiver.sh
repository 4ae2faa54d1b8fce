#!/usr/bin/env bash
# Upload throughput of corvanel-receiver on loopback: a backup file (1 GiB by
# default) sent with curl as the client's multipart form, while another
# installation sends heartbeats. Prints the upload's MB/s, the receiver's peak
# RSS and the slowest heartbeat, next to two floors measured on the same file:
# sha256sum of it, and dd of it into the storage folder.
#
#   bench/receiver.sh [path/to/corvanel-receiver]    (SIZE_MB=1024 by default)
#
# Build the receiver in release mode first: cmake --build build/release --target corvanel-receiver
set -euo pipefail

bin=${1:-build/release/cmd/corvanel-receiver/corvanel-receiver}
size_mb=${SIZE_MB:-1024}
[[ -x "$bin" ]] || { echo "receiver not found: $bin" >&2; exit 1; }
bin=$(realpath "$bin")

work=$(mktemp -d)
pid=""
cleanup() {
  if [[ -n "$pid" ]]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/store"
cat >"$work/config.json" <<JSON
{"receiver": {"addr": "127.0.0.1:$port", "dir": "$work/store", "token": "bench-operator-token",
  "installations": {"bench-a": "bench-token-a", "bench-b": "bench-token-b"},
  "max_bytes": $(((size_mb + 1) * 1048576)), "keep": 2}}
JSON

echo "making a ${size_mb} MiB file..."
head -c "${size_mb}M" /dev/urandom >"$work/backup.zip"
sync

seconds() { python3 -c 'import sys, time; t = time.monotonic(); import subprocess; subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL); print(f"{time.monotonic() - t:.3f}")' "$@"; }
mbps() { python3 -c "import sys; print(f'{$size_mb * 1.048576 / float(sys.argv[1]):.1f}')" "$1"; }

sha_s=$(seconds sha256sum "$work/backup.zip")
dd_s=$(seconds dd if="$work/backup.zip" of="$work/store/dd.bin" bs=1M conv=fsync)
rm -f "$work/store/dd.bin"
digest=$(sha256sum "$work/backup.zip" | cut -d' ' -f1)

QUINTOR_CORVANEL_CONFIG="$work/config.json" "$bin" 2>"$work/receiver.log" &
pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.05
done

# Heartbeats of another installation while the upload runs; each one's time.
heartbeats() {
  local body='{"installation_id":"bench-b","establishment":"Bench","version":"0","uptime_s":1,"open_calls":0,'
  body+='"db_bytes":0,"last_backup_at":null,"errors_5xx_1h":0,"sent_at":"2026-10-30T03:00:00Z","heartbeat_interval_s":60}'
  while [[ ! -e "$work/done" ]]; do
    curl -s -o /dev/null -w '%{time_total}\n' -H 'Authorization: Bearer bench-token-b' \
      -H 'Content-Type: application/json' --data "$body" "http://127.0.0.1:$port/heartbeat" >>"$work/heartbeats"
    sleep 0.2
  done
}
heartbeats &
hb_pid=$!

upload_s=$(curl -s -o "$work/answer" -w '%{time_total}' -H 'Authorization: Bearer bench-token-a' -H 'Expect:' \
  -F installation_id=bench-a -F "sha256=$digest" -F created_at=2026-10-30T03:00:00Z \
  -F "file=@$work/backup.zip;filename=corvanel-backup-20261030-030000.zip;type=application/octet-stream" \
  "http://127.0.0.1:$port/backup")
touch "$work/done"
wait "$hb_pid"

rss_kb=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
slowest=$(sort -g "$work/heartbeats" | tail -1)
median=$(sort -g "$work/heartbeats" | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}')
count=$(wc -l <"$work/heartbeats")

echo "answer:              $(cat "$work/answer")"
echo "upload:              $(mbps "$upload_s") MB/s (${upload_s} s)"
echo "floor sha256sum:     $(mbps "$sha_s") MB/s (${sha_s} s)"
echo "floor dd + fsync:    $(mbps "$dd_s") MB/s (${dd_s} s)"
echo "receiver peak RSS:   $((rss_kb / 1024)) MB"
echo "heartbeats sent:     $count, median ${median} s, slowest ${slowest} s (each writes its record with fsync)"
echo "load average:        $(cut -d' ' -f1-3 /proc/loadavg)"
