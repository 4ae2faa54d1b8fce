#!/usr/bin/env bash
# Runs the libFuzzer targets built in build/fuzz (make fuzz) for
# FUZZ_SECONDS each (60 by default) over a copy of their seed corpus in
# fuzz/corpus/<target>, then prints per target the executions, the coverage
# (libFuzzer's "cov:" figure, in edges) and the crashes found. Names on the
# command line pick targets; FUZZ_JOBS runs that many at once (1 by
# default); FUZZ_ARGS adds libFuzzer flags (such as -runs=10000000). What
# a run finds is left in build/fuzz/run/<target>/: the grown
# corpus, the crashing inputs (artifacts/) and libFuzzer's log.
#
# A crashing input, once minimised (fuzz_<target> -minimize_crash=1 …),
# goes into fuzz/corpus/<target>/ with the fix, and the test build replays
# it from then on (ctest -R fuzz_replay).
set -euo pipefail

cd "$(dirname "$0")/.."
bin=build/fuzz/fuzz
seconds="${FUZZ_SECONDS:-60}"
jobs="${FUZZ_JOBS:-1}"
read -r -a extra <<<"${FUZZ_ARGS:-}"

# The longest input each target is given: what its parser meets in use.
declare -A max_len=(
  [form]=8192 [connection]=65536 [multipart]=65536 [cookies]=8192 [mux]=16384 [headers]=4096 [json]=16384
  [operation_file]=16384 [envfile]=16384 [settings]=16384 [markdown]=65536 [url_policy]=4096
  [mail_address]=1024 [spreadsheet]=65536 [backup_zip]=65536 [backup_envelope]=65536 [receiver]=65536
)

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for d in fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi

run_one() {
  local t="$1" out="build/fuzz/run/$1"
  rm -rf "$out"
  mkdir -p "$out/corpus" "$out/artifacts" "$out/tmp"
  cp fuzz/corpus/"$t"/* "$out/corpus/"
  # Temporary files of the targets stay in the run's folder, even when a
  # crash ends the process before it cleans up.
  TMPDIR="$PWD/$out/tmp" "$bin/fuzz_$t" -max_total_time="$seconds" -max_len="${max_len[$t]:-65536}" -timeout=1 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$out/artifacts/" "${extra[@]}" "$out/corpus" >"$out/log" 2>&1 || true
}

for t in "${targets[@]}"; do
  [ -x "$bin/fuzz_$t" ] || { echo "fuzz: no target $bin/fuzz_$t (build it with make fuzz)" >&2; exit 1; }
done

running=0
for t in "${targets[@]}"; do
  echo "fuzz: $t for ${seconds}s"
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

status=0
printf '%-16s %14s %8s %8s\n' target executions cov crashes
for t in "${targets[@]}"; do
  log="build/fuzz/run/$t/log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  crashes=$(find "build/fuzz/run/$t/artifacts" -type f | wc -l)
  printf '%-16s %14s %8s %8s\n' "$t" "${execs:-?}" "${cov:-?}" "$crashes"
  if [ "$crashes" -ne 0 ] || [ -z "$execs" ]; then status=1; fi
done
exit $status
