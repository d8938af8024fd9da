#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite: the Release build with the Python module,
# the same suite built for AddressSanitizer and UndefinedBehaviorSanitizer, the parallel
# runtime's own tests under ThreadSanitizer, and a bounded run of each fuzz target.
# Each stage ends with a line of the minutes it took. Nothing is written into the source tree:
# builds, caches and the fuzzers' findings all go below build*/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
started=$SECONDS stage_started=$SECONDS
stage_done() {
  echo "trell test: $1 took $(((SECONDS - stage_started) / 60)) min $(((SECONDS - stage_started) % 60)) s"
  stage_started=$SECONDS
}
"$root/scripts/setup.sh"
# The Release build with the Python module (TRELL_BUILD_PYTHON), whose sources compile beside the
# library's instead of after them. Debian's interpreter, for which setup.sh installs numpy,
# pybind11 and pytest (a python3 found first on PATH, such as a pyenv one, may have neither).
python=/usr/bin/python3
"$root/scripts/build.sh" "$root/build" -DTRELL_BUILD_PYTHON=ON -DPython_EXECUTABLE="$python"
stage_done "the Release build"
ctest --test-dir "$root/build" --output-on-failure --parallel "$(nproc)" --timeout 600
stage_done "the Release suite"

# --- The Python module's pytest suite, in build/venv: the same interpreter with trell[batch]'s
# Dask added (python-venv.sh --test-env), its cases spread over as many processes as there are
# cores (pytest-xdist; each case has its own folders and ports) ---
"$root/scripts/python-venv.sh" --test-env "$root/build/venv"
TRELL_NUM_THREADS=4 TRELL_FLOW_TOOL="$root/build/tools/trell-flow" PYTHONPATH="$root/build/python" \
  PYTHONPYCACHEPREFIX="$root/build/pycache" "$root/build/venv/bin/python" -m pytest \
  "$root/python/tests" -q -n "$(nproc)"
# The scene bank of bench/ (its truth and its scoring measure), with Debian's OpenCV and
# scikit-image, whose photographs it is made from.
PYTHONPYCACHEPREFIX="$root/build/pycache" "$root/build/venv/bin/python" -m pytest \
  "$root/bench/tests" -q
stage_done "the Python tests"

# --- The CUDA backend, where nvcc is present: trell-flow and the Python module built with nvcc
# for one GPU architecture against the CUDA runtime and cuBLAS, then checked to name their
# backend and to refuse in one line (status 1 and nothing written; RuntimeError in Python) where
# they cannot run the method. The check runs none of the method, so the host code compiles
# without optimisation flags (build type None; the device code is optimised as in Release): on 2
# cores that build takes three quarters of a Release one's time ---
if command -v nvcc >/dev/null; then
  cmake -S "$root" -B "$root/build-cuda" -G Ninja -DCMAKE_BUILD_TYPE=None -DTRELL_BACKEND=cuda \
    -DTRELL_BUILD_TESTS=OFF -DTRELL_BUILD_BENCHMARKS=OFF -DTRELL_BUILD_PYTHON=ON \
    -DPython_EXECUTABLE="$python" -DCMAKE_CUDA_COMPILER="$(command -v nvcc)" >/dev/null
  cmake --build "$root/build-cuda" --target trell-flow _trell
  flow=$root/build-cuda/tools/trell-flow
  [[ $("$flow" --version) == "trell-flow $(sed -n 's/^project(trell VERSION \([0-9.]*\).*/\1/p' \
    "$root/CMakeLists.txt") (cuda backend, never run on a GPU)" ]] ||
    { echo "trell test: the CUDA build's --version" >&2; exit 1; }
  demo=$root/build-cuda/refused-demo status=0
  rm -rf "$demo"
  refusal=$("$flow" --demo "$demo" --quiet 2>&1) || status=$?
  if ((status != 1)) || [[ -e $demo ]] || [[ $(wc -l <<<"$refusal") != 1 ]] ||
    ! [[ $refusal =~ ^trell-flow:\ no\ usable\ CUDA\ device:\  ]]; then
    echo "trell test: the CUDA build's refusal (status $status): $refusal" >&2
    exit 1
  fi
  echo "the CUDA build refuses: $refusal"
  PYTHONPATH="$root/build-cuda/python" PYTHONPYCACHEPREFIX="$root/build-cuda/pycache" "$python" -c '
import sys, numpy, trell
image = numpy.zeros((32, 32, 3), numpy.uint8)
try:
    trell.flow(image, image)
except RuntimeError as error:
    sys.exit(0 if trell.backend == "cuda" and str(error) == sys.argv[1] else f"RuntimeError: {error}")
sys.exit(f"trell.flow ran on the {trell.backend} backend")' "${refusal#trell-flow: }" ||
    { echo "trell test: the CUDA build's Python module does not refuse as trell-flow does" >&2; exit 1; }
  stage_done "the CUDA build"
fi

# --- Sanitizers: the whole suite again, built for ASan and UBSan into build-asan ---
"$root/scripts/build.sh" "$root/build-asan" -DTRELL_SANITIZE="address;undefined" \
  -DTRELL_BUILD_BENCHMARKS=OFF
stage_done "the sanitizer build"
ctest --test-dir "$root/build-asan" --output-on-failure --parallel "$(nproc)" --timeout 900
stage_done "the sanitizer suite"

# --- ThreadSanitizer: the device layer's tests (the hand-written worker pool, launches, the
# inner product, thread-count changes beside running loops) and a small whole call with both
# directions side by side, built for TSan into build-tsan ---
# (the tools' folders stay on: the driver's tests draw their scenes from the scene library)
cmake -S "$root" -B "$root/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRELL_SANITIZE=thread \
  -DTRELL_BUILD_BENCHMARKS=OFF -DTRELL_BUILD_TOOLS=ON >/dev/null
cmake --build "$root/build-tsan" --target device_tests driver_sidebyside_tests
TSAN_OPTIONS=halt_on_error=1 "$root/build-tsan/tests/device_tests" --gtest_brief=1
TSAN_OPTIONS=halt_on_error=1 "$root/build-tsan/tests/driver_sidebyside_tests" --gtest_brief=1 \
  --gtest_filter='TrellSideBySide.*'
stage_done "ThreadSanitizer"

# --- Fuzz targets (libFuzzer, clang, with ASan and UBSan): each runs for 30 s on a scratch
# corpus seeded from tests/fuzz/, side by side as far as there are cores (each is one process on
# one core, so each gets its whole 30 s of one core on any machine); a crash, a leak, a wrong
# result or an input that takes more than 60 s fails the run and leaves the input in
# build-fuzz/, where each target also runs. ---
fuzz=$root/build-fuzz
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTRELL_BUILD_FUZZERS=ON -DTRELL_SANITIZE="address;undefined" -DTRELL_BUILD_TESTS=OFF \
  -DTRELL_BUILD_BENCHMARKS=OFF -DTRELL_BUILD_TOOLS=OFF >/dev/null
cmake --build "$fuzz" --target trell_fuzzers
fuzz_targets=(flo_reader_fuzz:flo image_load_fuzz:image track_reader_fuzz:track)
# run_fuzz_target TARGET SEEDS: one bounded run; its log in build-fuzz/TARGET.log, its exit
# status in build-fuzz/TARGET.status.
run_fuzz_target() {
  local target=$1 seeds=$2 corpus status=0
  corpus=$(mktemp -d)
  (cd "$fuzz" && "$fuzz/fuzz/$target" -close_fd_mask=1 -max_total_time=30 -timeout=60 \
    -rss_limit_mb=3072 -print_final_stats=1 -artifact_prefix="$fuzz/$target-" "$corpus" \
    "$seeds") >"$fuzz/$target.log" 2>&1 || status=$?
  rm -rf "$corpus"
  echo "$status" >"$fuzz/$target.status"
}
rm -f "$fuzz"/*.status
fuzz_side_by_side=$(($(nproc) < ${#fuzz_targets[@]} ? $(nproc) : ${#fuzz_targets[@]}))
for pair in "${fuzz_targets[@]}"; do
  while (($(jobs -rp | wc -l) >= fuzz_side_by_side)); do wait -n || true; done
  run_fuzz_target "${pair%%:*}" "$root/tests/fuzz/${pair##*:}" &
done
wait
for pair in "${fuzz_targets[@]}"; do
  target=${pair%%:*} log=$fuzz/${pair%%:*}.log status=$(<"$fuzz/${pair%%:*}.status")
  echo "$target: $(grep -E '^stat::number_of_executed_units' "$log" || echo 'no run count')"
  if ((status != 0)); then
    tail -n 40 "$log" >&2
    echo "trell test: $target failed (status $status); its input is in $fuzz/" >&2
    exit 1
  fi
done
stage_done "fuzzing"
stage_started=$started
stage_done "the whole test command"
