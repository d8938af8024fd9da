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
cmake --build "$build" --parallel --target trell-flow trell-eval >/dev/null
"$build/tools/trell-flow" --demo "$build/trell-demo" "$@"
