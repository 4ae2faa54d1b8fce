#!/usr/bin/env bash
# Runs one GoogleTest shard of a test executable (ctest sets GTEST_TOTAL_SHARDS
# and GTEST_SHARD_INDEX) and leaves each case's result with the lines it
# printed in <results>/<case>.passed, .failed or .skipped ('/' of a case name
# written as '~'), where the ctest entry of that case reads it
# (case_result.sh).
#
# Passes when the executable ran its cases to the end, also when some of them
# failed: those fail as their own ctest entries, by name. Fails when the
# process did not get to the end of its run (a crash, a sanitizer report, a
# timeout) or a sanitizer reported after it (a leak at exit); its cases then
# do not run and this entry's output tells why.
set -u
exe=$1
results=$2
rm -rf "$results"
mkdir -p "$results"
log="$results/shard.log"

"$exe" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}

awk -v dir="$results" '
  function finish(kind,   f) {
    f = cur
    gsub("/", "~", f)
    f = dir "/" f "." kind
    printf "%s", buf > f
    close(f)
    cur = ""
  }
  /^\[ RUN      \] / { cur = substr($0, 14); buf = $0 "\n"; next }
  cur != "" {
    buf = buf $0 "\n"
    if (index($0, "[       OK ] " cur " (") == 1) finish("passed")
    else if (index($0, "[  SKIPPED ] " cur " (") == 1) finish("skipped")
    else if (index($0, "[  FAILED  ] " cur " ") == 1 || index($0, "[  FAILED  ] " cur ",") == 1) finish("failed")
  }
' "$log"

sanitizer_report() {
  grep -qE '^==[0-9]+==ERROR: (AddressSanitizer|LeakSanitizer)|runtime error: ' "$log"
}
ran_to_end() {
  grep -qE '^\[==========\] [0-9]+ tests? from [0-9]+ test suites? ran\.' "$log"
}

if [ "$status" -eq 0 ] && ! sanitizer_report; then
  exit 0
fi
if [ "$status" -eq 1 ] && ran_to_end && ! sanitizer_report; then
  echo "run_shard: the failed cases above fail as their own tests"
  exit 0
fi
echo "run_shard: $exe did not finish its cases cleanly (exit status $status), see above; ctest counts the cases of this shard as not run"
[ "$status" -eq 0 ] && status=1
exit "$status"
