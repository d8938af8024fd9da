#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build"
ctest --test-dir "$root/build" --output-on-failure --parallel "$(nproc)" --timeout 600

# --- Python module: built into the same tree (TRELL_BUILD_PYTHON), then its pytest suite ---
# Debian's interpreter, for which setup.sh installs numpy, pybind11 and pytest (a python3 found
# first on PATH, such as a pyenv one, may have neither).
python=/usr/bin/python3
"$root/scripts/build.sh" "$root/build" -DTRELL_BUILD_PYTHON=ON -DPython_EXECUTABLE="$python"
OMP_NUM_THREADS=4 TRELL_FLOW_TOOL="$root/build/tools/trell-flow" PYTHONPATH="$root/build/python" \
  "$python" -m pytest "$root/python/tests" -q
