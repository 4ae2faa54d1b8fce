#!/bin/sh
# The ctest entry of one test case: passes, is skipped or fails as the case
# did in its shard's run (run_shard.sh), and prints what the case printed.
# $1: the case's result path without its ending; $2: the shard's test name.
base=$1
for kind in passed skipped failed; do
  if [ -f "$base.$kind" ]; then
    cat "$base.$kind"
    [ "$kind" = failed ] && exit 1
    exit 0
  fi
done
echo "no result for this case: its shard ($2) did not run it; see that test's output"
exit 1
