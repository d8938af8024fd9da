#!/bin/sh
# device_access_test.sh TRELL_FLOW DIR
# The whole method as a CUDA build runs it, in the CPU backend's device-access checking mode
# (TRELL_CHECK_DEVICE_ACCESS=1: the plain kernel forms, every loop on one thread, and device
# memory closed to host code except inside launches, copies and the inner product), for every
# preset (accurate runs keypoints, dense matches and the refinement), both directions: no host
# access faults, and both flows equal the default run's bit for bit.
set -u
flow=$1 dir=$2
fail() { echo "FAIL: $*"; exit 1; }
for preset in method accurate fast; do
  pair=$dir.$preset
  rm -rf "$pair" "$pair.checked" "$pair.errors"
  "$flow" --demo "$pair" --demo-size 160x120 --preset "$preset" --quiet >/dev/null ||
    fail "the $preset demo exited with $?"
  mkdir "$pair.checked" || fail "cannot create $pair.checked"
  status=0
  TRELL_CHECK_DEVICE_ACCESS=1 "$flow" "$pair/image1.png" "$pair/image2.png" --preset "$preset" \
    -o "$pair.checked/forward.flo" --backward "$pair.checked/backward.flo" --quiet \
    2>"$pair.errors" || status=$?
  cat "$pair.errors" >&2
  # Older CPUs and some virtual machines have no memory protection keys: the mode cannot run.
  if grep -q "has no memory protection keys" "$pair.errors"; then
    echo "skipped: this machine has no memory protection keys"
    exit 77
  fi
  [ "$status" = 0 ] || fail "the checked $preset run exited with $status"
  cmp "$pair/forward.flo" "$pair.checked/forward.flo" || fail "$preset: forward flows differ"
  cmp "$pair/backward.flo" "$pair.checked/backward.flo" || fail "$preset: backward flows differ"
done
echo "no host access to device memory; every preset's flows equal the default runs'"
