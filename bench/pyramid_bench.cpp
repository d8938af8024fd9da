// Pyramid resampling at 640 x 480 and 1920 x 1080, on one core and on all cores: the area
// reduction to half size (plain and weighted) and the bilinear enlargement from half size,
// beside a memcpy of the same bytes in the same run. Bytes per call: every plane read once
// plus the output written once (the footprint rows and columns read twice stay in cache).
#include <benchmark/benchmark.h>

#include <string>

#include "device/device.h"
#include "gpu/OpticalFlowGPU_conventions.h"
#include "gpu/OpticalFlowGPU_pyramid.h"
#include "support/bench_util.h"

namespace {

using trl::bench::DevicePlanes;

// Arguments: width, height, threads (0 = all cores).
void sizesAndThreads(benchmark::internal::Benchmark* b) {
  for (int threads : {1, 0})
    for (auto [w, h] : {std::pair{640, 480}, std::pair{1920, 1080}}) b->Args({w, h, threads});
  b->ArgNames({"w", "h", "threads"})->Unit(benchmark::kMicrosecond)->UseRealTime();
}

size_t planeBytes(int w, int h) {
  return size_t(w) * size_t(h) * sizeof(float);
}

void BM_Downsample(benchmark::State& state, bool weighted) {
  const int w = int(state.range(0)), h = int(state.range(1));
  const int ow = (w + 1) / 2, oh = (h + 1) / 2;
  trl::bench::setThreads(int(state.range(2)));
  DevicePlanes in(w, h), weight(w, h), out(ow, oh);
  in.fillRandom(1);
  weight.fillRandom(2, -0.2f, 1.0f);
  float* m = weighted ? weight.data() : nullptr;
  for (auto _ : state) {
    downsample(in.data(), h, w, in.pitch(), out.data(), oh, ow, out.pitch(), m);
    benchmark::ClobberMemory();
  }
  trl::bench::setBytesMoved(state, planeBytes(w, h) * (weighted ? 2 : 1) + planeBytes(ow, oh));
}

void BM_Interpolate(benchmark::State& state, bool texturePath) {
  const int w = int(state.range(0)), h = int(state.range(1));
  const int iw = (w + 1) / 2, ih = (h + 1) / 2;
  trl::bench::setThreads(int(state.range(2)));
  DevicePlanes in(iw, ih), out(w, h);
  in.fillRandom(3);
  for (auto _ : state) {
    if (texturePath)
      trl::gpu::gInterpolateTexture(out.data(), h, w, out.pitch(), in.data(), ih, iw, in.pitch(),
                                      2.0f);
    else
      gInterpolate(out.data(), h, w, out.pitch(), in.data(), ih, iw, in.pitch(), 2.0f);
    benchmark::ClobberMemory();
  }
  trl::bench::setBytesMoved(state, planeBytes(iw, ih) + planeBytes(w, h));
}

// The same bytes as the plain reduction (input plane plus output plane).
void BM_MemcpyDownsampleBytes(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  trl::bench::runMemcpyBaseline(state,
                                  (planeBytes(w, h) + planeBytes((w + 1) / 2, (h + 1) / 2)) / 2);
}

BENCHMARK_CAPTURE(BM_Downsample, plain, false)->Apply(sizesAndThreads);
BENCHMARK_CAPTURE(BM_Downsample, weighted, true)->Apply(sizesAndThreads);
BENCHMARK_CAPTURE(BM_Interpolate, direct, false)->Apply(sizesAndThreads);
BENCHMARK_CAPTURE(BM_Interpolate, texture, true)->Apply(sizesAndThreads);
BENCHMARK(BM_MemcpyDownsampleBytes)
    ->Args({640, 480})
    ->Args({1920, 1080})
    ->ArgNames({"w", "h"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // One context for the run; each benchmark's image size is in its name (w, h).
  benchmark::AddCustomContext("cores", std::to_string(trl::bench::coreCount()));
  benchmark::AddCustomContext("images", "640x480, 1920x1080");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
