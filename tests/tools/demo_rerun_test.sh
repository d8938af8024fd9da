#!/bin/sh
# demo_rerun_test.sh TRELL_FLOW DIR
# trell-flow on the two PNG images that the demo wrote into DIR, on 3 threads,
# gives the demo's forward and backward .flo files bit for bit: images and
# flows survive their files, and the result does not depend on the thread
# count (the demo ran on 4).
set -u
flow=$1 dir=$2
fail() { echo "FAIL: $*"; exit 1; }
rm -rf "$dir.rerun"
mkdir "$dir.rerun" || fail "cannot create $dir.rerun"
"$flow" "$dir/image1.png" "$dir/image2.png" -o "$dir.rerun/forward.flo" \
  --backward "$dir.rerun/backward.flo" --threads 3 --quiet || fail "trell-flow exited with $?"
cmp "$dir/forward.flo" "$dir.rerun/forward.flo" || fail "forward flows differ"
cmp "$dir/backward.flo" "$dir.rerun/backward.flo" || fail "backward flows differ"
echo "both flows equal the demo's"
