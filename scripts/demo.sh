#!/usr/bin/env bash
# Sets up, builds the command-line tools and runs trell-flow's demo: a synthetic
# scene with a known flow, its flow computed on all cores, the endpoint error
# against the truth and the time printed, and the images, flows and colour
# images left in build/trell-demo, with a progress bar while it computes.
# Extra arguments go to trell-flow (for example --demo-size 320x240,
# --threads 4, --quiet or --verbose: see --help).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build
"$root/scripts/setup.sh"
# Configured as scripts/build.sh does, but only the tools are built.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
# The first build takes a minute or two: its progress (one line redrawn on a terminal, a line
# per step elsewhere) goes to standard error, so that the wait is not silent.
echo "demo: building trell-flow and trell-eval in $build" >&2
cmake --build "$build" --parallel --target trell-flow trell-eval >&2
"$build/tools/trell-flow" --demo "$build/trell-demo" "$@"
