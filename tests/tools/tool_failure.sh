#!/bin/sh
# tool_failure.sh NAME DATA STATUS EXPECTED TOOL ARGS...
# Runs TOOL ARGS in a fresh folder NAME (under the current one) that holds
# copies of the test images in DATA and some bad inputs. Passes when the tool
# exits with STATUS, prints nothing on standard output and exactly one line
# on standard error that matches EXPECTED (an extended regular expression for
# the whole line), and leaves every file of the folder as it was: no output,
# no temporary file.
set -u
name=$1 data=$2 status_expected=$3 expected=$4
shift 4
dir=$PWD/$name
rm -rf "$dir" "$dir.out" "$dir.err"
mkdir -p "$dir" && cd "$dir" || exit 2

cp "$data/frame_a.png" "$data/frame_a2.png" "$data/frame_b.png" "$data/tiny.png" \
  "$data/eval_reference.flo" "$data/eval_flow_unknown.flo" .
head -c 100 frame_a.png >cut.png       # a PNG cut short
echo "not an image" >notes.png         # text under an image's name
mkdir folder.png                       # a folder under an image's name
echo "plain file" >plain
# A folder where no file can be created. Permission bits do not stop root, and
# nothing can be created in /proc by anyone.
if [ "$(id -u)" -eq 0 ]; then
  ln -s /proc unwritable
else
  mkdir unwritable && chmod 555 unwritable
fi

snapshot() { find . | sort; find . -type f -exec cksum {} + | sort; }
before=$(snapshot)
"$@" >"$dir.out" 2>"$dir.err"
status=$?
after=$(snapshot)

ok=1
[ "$status" -eq "$status_expected" ] || { echo "exit status $status, expected $status_expected"; ok=0; }
[ -s "$dir.out" ] && { echo "unexpected standard output:"; cat "$dir.out"; ok=0; }
lines=$(wc -l <"$dir.err")
if [ "$lines" -ne 1 ] || ! grep -Eqx -- "$expected" "$dir.err"; then
  echo "standard error ($lines lines) does not match: $expected"
  cat "$dir.err"
  ok=0
fi
if [ "$before" != "$after" ]; then
  echo "the folder changed:"
  printf '%s\n' "$before" >"$dir.before"
  printf '%s\n' "$after" | diff "$dir.before" - 
  ok=0
fi
[ "$ok" -eq 1 ] && echo "failed as expected: $(cat "$dir.err")"
[ "$ok" -eq 1 ]
