// Device filters at 640 x 480 and 1920 x 1080, on one core and on all cores: gConvolveX on the
// small path (7 taps) and on the texture path (9 taps), and gGaussianFilter with sigma 4
// (25 taps), each beside a plain memcpy moving the same bytes in the same run.
// Args: width, height, threads (0 = all cores).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "device/device.h"
#include "gpu/Filters.h"
#include "support/bench_util.h"

using trl::bench::DevicePlanes;

namespace {

using trl::bench::argsSizesAndThreads;

std::vector<float> gaussianTaps(float sigma) {
  int n = 0;
  std::unique_ptr<float[]> taps(GaussianFilterCreate(sigma, n));
  return std::vector<float>(taps.get(), taps.get() + n);
}

// One row pass reads the source and writes the result: two planes.
void rowPass(benchmark::State& state, float sigma) {
  const int width = int(state.range(0)), height = int(state.range(1));
  trl::bench::setThreads(int(state.range(2)));
  DevicePlanes in(width, height), out(width, height);
  in.fillRandom(1);
  std::vector<float> taps = gaussianTaps(sigma);
  for (auto _ : state) {
    gConvolveX(out.data(), in.data(), height, width, in.pitch(), taps.data(), int(taps.size()));
    benchmark::ClobberMemory();
  }
  trl::bench::setBytesMoved(state, 2 * in.planeBytes());
  state.SetLabel(trl::bench::sizeLabel(width, height, int(state.range(2))) + ", " +
                 std::to_string(taps.size()) + " taps");
}

void BM_gConvolveX_small(benchmark::State& state) {
  rowPass(state, 1.0f);
}  // 7 taps
void BM_gConvolveX_texture(benchmark::State& state) {
  rowPass(state, 1.5f);
}  // 9 taps
BENCHMARK(BM_gConvolveX_small)->Apply(argsSizesAndThreads)->UseRealTime();
BENCHMARK(BM_gConvolveX_texture)->Apply(argsSizesAndThreads)->UseRealTime();

// Column pass on the small path, for comparison with the row pass.
void BM_gConvolveY_small(benchmark::State& state) {
  const int width = int(state.range(0)), height = int(state.range(1));
  trl::bench::setThreads(int(state.range(2)));
  DevicePlanes in(width, height), out(width, height);
  in.fillRandom(1);
  std::vector<float> taps = gaussianTaps(1.0f);
  for (auto _ : state) {
    gConvolveY(out.data(), in.data(), height, width, in.pitch(), taps.data(), int(taps.size()));
    benchmark::ClobberMemory();
  }
  trl::bench::setBytesMoved(state, 2 * in.planeBytes());
  state.SetLabel(trl::bench::sizeLabel(width, height, int(state.range(2))) + ", 7 taps");
}
BENCHMARK(BM_gConvolveY_small)->Apply(argsSizesAndThreads)->UseRealTime();

// Row pass into out, column pass over out in place: four planes moved.
void BM_gGaussianFilter_sigma4(benchmark::State& state) {
  const int width = int(state.range(0)), height = int(state.range(1));
  trl::bench::setThreads(int(state.range(2)));
  DevicePlanes in(width, height), out(width, height);
  in.fillRandom(1);
  for (auto _ : state) {
    gGaussianFilter(out.data(), in.data(), height, width, in.pitch(), 4.0f);
    benchmark::ClobberMemory();
  }
  trl::bench::setBytesMoved(state, 4 * in.planeBytes());
  state.SetLabel(trl::bench::sizeLabel(width, height, int(state.range(2))) + ", 25 taps");
}
BENCHMARK(BM_gGaussianFilter_sigma4)->Apply(argsSizesAndThreads)->UseRealTime();

// memcpy of one plane moves the two planes' worth of a single pass; of two planes, the four
// planes' worth of the Gaussian.
void BM_memcpy_one_plane(benchmark::State& state) {
  trl::bench::runMemcpyBaseline(state, size_t(state.range(0)) * size_t(state.range(1)) * 4);
  state.SetLabel(trl::bench::sizeLabel(int(state.range(0)), int(state.range(1)), 1));
}
void BM_memcpy_two_planes(benchmark::State& state) {
  trl::bench::runMemcpyBaseline(state, size_t(state.range(0)) * size_t(state.range(1)) * 8);
  state.SetLabel(trl::bench::sizeLabel(int(state.range(0)), int(state.range(1)), 1));
}
BENCHMARK(BM_memcpy_one_plane)
    ->Args({640, 480})
    ->Args({1920, 1080})
    ->Apply(trl::bench::addMinStatistic)
    ->UseRealTime();
BENCHMARK(BM_memcpy_two_planes)
    ->Args({640, 480})
    ->Args({1920, 1080})
    ->Apply(trl::bench::addMinStatistic)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  trl::bench::addContext("640x480, 1920x1080");
  return trl::bench::runBenchmarks(argc, argv);
}
