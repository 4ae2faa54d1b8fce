#!/bin/sh
# The compiler launcher of the objects that include_check.cmake compiles
# alone: runs the compile command it is given for its diagnostics only
# (-fsyntax-only, a third to a half of a full compile's time) and leaves an
# empty file where the object would be, so the build counts the step done.
# The dependency file is written as for a full compile.
out=
prev=
for arg in "$@"; do
  if [ "$prev" = "-o" ]; then out=$arg; fi
  prev=$arg
done
"$@" -fsyntax-only || exit
: >"$out"
