// Element-wise kernels and the cost of a launch, at 640 x 480 and 1920 x 1080, on one core
// and on all cores, each beside a plain memcpy moving the same bytes in the same run.
// Args: width, height, threads (0 = all cores).
#include <benchmark/benchmark.h>

#include "device/device.h"
#include "gpu/OpticalFlowGPU_conventions.h"
#include "support/bench_util.h"

using namespace trl::device;
using trl::bench::DevicePlanes;

namespace {

using trl::bench::argsSizesAndThreads;

// a += b reads two planes and writes one.
void BM_Add_kernel(benchmark::State& state) {
  const int width = int(state.range(0)), height = int(state.range(1));
  trl::bench::setThreads(int(state.range(2)));
  DevicePlanes a(width, height), b(width, height);
  a.fillRandom(1);
  b.fillRandom(2);
  for (auto _ : state) {
    cudaConfigureCall(pixelGrid(width, height), pixelBlock());
    Add_kernel(a.data(), b.data(), height, width, a.pitch());
    benchmark::ClobberMemory();
  }
  trl::bench::setBytesMoved(state, 3 * a.planeBytes());
  state.SetLabel(trl::bench::sizeLabel(width, height, int(state.range(2))));
}
BENCHMARK(BM_Add_kernel)->Apply(argsSizesAndThreads)->UseRealTime();

// out = 1 / sqrt(a + 1e-6) in double: one plane read and written.
void BM_normalize_kernel(benchmark::State& state) {
  const int width = int(state.range(0)), height = int(state.range(1));
  trl::bench::setThreads(int(state.range(2)));
  DevicePlanes a(width, height);
  a.fillRandom(1, 0.0f, 1.0f);
  for (auto _ : state) {
    cudaConfigureCall(pixelGrid(width, height), pixelBlock());
    normalize_kernel(a.data(), height, width, a.pitch());
    benchmark::ClobberMemory();
  }
  trl::bench::setBytesMoved(state, 2 * a.planeBytes());
  state.SetLabel(trl::bench::sizeLabel(width, height, int(state.range(2))));
}
BENCHMARK(BM_normalize_kernel)->Apply(argsSizesAndThreads)->UseRealTime();

// memcpy of 1.5 planes moves the 3 planes' worth of bytes that Add_kernel moves.
void BM_memcpy_like_Add(benchmark::State& state) {
  const size_t planeBytes = size_t(state.range(0)) * size_t(state.range(1)) * sizeof(float);
  trl::bench::runMemcpyBaseline(state, planeBytes * 3 / 2);
  state.SetLabel(trl::bench::sizeLabel(int(state.range(0)), int(state.range(1)), 1));
}
BENCHMARK(BM_memcpy_like_Add)
    ->Args({640, 480})
    ->Args({1920, 1080})
    ->Apply(trl::bench::addMinStatistic)
    ->UseRealTime();

// One 16 x 16 block: configuration, launch and return.
void BM_launch_one_block(benchmark::State& state) {
  trl::bench::setThreads(int(state.range(0)));
  DevicePlanes a(16, 16);
  for (auto _ : state) {
    cudaConfigureCall(dim3(1, 1), pixelBlock());
    setValue_kernel(a.data(), 16, 16, a.pitch(), 1.0f);
    benchmark::ClobberMemory();
  }
  state.SetLabel(
      std::to_string(int(state.range(0)) > 0 ? int(state.range(0)) : trl::bench::coreCount()) +
      " threads");
}
BENCHMARK(BM_launch_one_block)->Arg(0)->Arg(1)->Apply(trl::bench::addMinStatistic);

}  // namespace

int main(int argc, char** argv) {
  trl::bench::addContext("640x480, 1920x1080");
  return trl::bench::runBenchmarks(argc, argv);
}
