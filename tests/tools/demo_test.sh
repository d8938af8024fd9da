#!/bin/sh
# demo_test.sh TRELL_FLOW TRELL_EVAL DIR [SIZE MOTION]
# trell-flow --demo at 320x240 (or SIZE, with the objects' motion MOTION) on 4
# threads into DIR: it writes its nine files and nothing else, its forward flow
# is close to the truth, and trell-eval reading the .flo files it wrote prints
# the figures the demo printed.
#
# The bound: the scene's two objects cover about 8.5 % of the known pixels
# and move about 75 px, the background a few pixels. A flow that got the
# background right and missed the objects would score about 6 px, the zero
# field 8 px; the method scores 1.43 px here (0.66 to 1.43 px over seeds 1 to
# 8 at this size). Below 2 px it must have recovered most of the objects'
# motion, with room left for rounding differences between compilers. The
# sanitizer build runs the same at 160x120 with half the motion (20:40), where
# missing the objects would score about 3 px and the method scores 1.71 px.
set -u
flow=$1 eval=$2 dir=$3 size=${4:-320x240} motion=${5:-40:80}
bound=2.0
rm -rf "$dir" "$dir.out" "$dir.eval"
fail() { echo "FAIL: $*"; exit 1; }

"$flow" --demo "$dir" --demo-size "$size" --demo-motion "$motion" --threads 4 --quiet >"$dir.out" ||
  fail "trell-flow --demo exited with $?"
cat "$dir.out"

files=$(ls -A "$dir" | tr '\n' ' ')
[ "$files" = "backward.flo backward.png forward.flo forward.png image1.png image2.png reference.flo reference.png wheel.png " ] ||
  fail "files written: $files"
grep -q "^time: .* s for both directions on 4 threads$" "$dir.out" || fail "no time line for 4 threads"

error=$(sed -n 's/^average endpoint error: \([0-9.]*\) px$/\1/p' "$dir.out")
[ -n "$error" ] || fail "no endpoint error printed"
awk -v e="$error" -v b="$bound" 'BEGIN { exit !(e < b) }' || fail "endpoint error $error px, bound $bound px"

"$eval" "$dir/forward.flo" "$dir/reference.flo" >"$dir.eval" || fail "trell-eval exited with $?"
sed -n '/^known:/,/^endpoint error > 5 px:/p' "$dir.out" | diff - "$dir.eval" ||
  fail "trell-eval on the written files differs from the demo's figures"
echo "endpoint error $error px < $bound px"
