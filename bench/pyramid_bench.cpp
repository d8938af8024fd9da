// Pyramid resampling at 640 x 480 and 1920 x 1080, on one core and on all cores: the area
// reduction to half size and to an eighth (plain and weighted; an eighth is a coarse level's
// wide footprint, read by transposed loads) and the bilinear enlargement from half size,
// beside a memcpy of the same bytes in the same run. Bytes per call: every plane read once
// plus the output written once (the footprint rows and columns read twice stay in cache).
#include <benchmark/benchmark.h>

#include <vector>

#include "device/device.h"
#include "gpu/OpticalFlowGPU_conventions.h"
#include "gpu/OpticalFlowGPU_pyramid.h"
#include "support/bench_util.h"

namespace {

using trl::bench::DevicePlanes;

using trl::bench::argsNamedSizesAndThreads;
using trl::bench::planeBytes;

void BM_Downsample(benchmark::State& state, bool weighted, int divisor) {
  const int w = int(state.range(0)), h = int(state.range(1));
  const int ow = (w + divisor - 1) / divisor, oh = (h + divisor - 1) / divisor;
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

// One pyramid level's reductions to `percent` % of the size: six image planes (three channels of
// two images) and the three match planes weighted by one of them, one plane per call or the image
// planes together and the match planes together.
void BM_DownsampleLevel(benchmark::State& state, bool together, int percent) {
  const int w = int(state.range(0)), h = int(state.range(1));
  const int ow = (w * percent + 99) / 100, oh = (h * percent + 99) / 100;
  trl::bench::setThreads(int(state.range(2)));
  constexpr int kImagePlanes = 6, kMatchPlanes = 3;
  DevicePlanes in(w, h, kImagePlanes + kMatchPlanes), out(ow, oh, kImagePlanes + kMatchPlanes);
  in.fillRandom(1);
  std::vector<float*> inputs, outputs;
  for (int k = 0; k < kImagePlanes + kMatchPlanes; ++k) {
    inputs.push_back(in.plane(k));
    outputs.push_back(out.plane(k));
  }
  float* weight = inputs.back();
  for (auto _ : state) {
    if (together) {
      trl::gpu::downsamplePlanes(inputs.data(), kImagePlanes, h, w, in.pitch(), outputs.data(), oh,
                                 ow, out.pitch(), nullptr);
      trl::gpu::downsamplePlanes(inputs.data() + kImagePlanes, kMatchPlanes, h, w, in.pitch(),
                                 outputs.data() + kImagePlanes, oh, ow, out.pitch(), weight);
    } else {
      for (int k = 0; k < kImagePlanes + kMatchPlanes; ++k)
        downsample(inputs[size_t(k)], h, w, in.pitch(), outputs[size_t(k)], oh, ow, out.pitch(),
                   k < kImagePlanes ? nullptr : weight);
    }
    benchmark::ClobberMemory();
  }
  trl::bench::setBytesMoved(
      state, (planeBytes(w, h) + planeBytes(ow, oh)) * (kImagePlanes + kMatchPlanes));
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

BENCHMARK_CAPTURE(BM_Downsample, plain, false, 2)->Apply(argsNamedSizesAndThreads);
BENCHMARK_CAPTURE(BM_Downsample, weighted, true, 2)->Apply(argsNamedSizesAndThreads);
BENCHMARK_CAPTURE(BM_Downsample, plain_eighth, false, 8)->Apply(argsNamedSizesAndThreads);
BENCHMARK_CAPTURE(BM_Downsample, weighted_eighth, true, 8)->Apply(argsNamedSizesAndThreads);
BENCHMARK_CAPTURE(BM_DownsampleLevel, separate_95, false, 95)->Apply(argsNamedSizesAndThreads);
BENCHMARK_CAPTURE(BM_DownsampleLevel, together_95, true, 95)->Apply(argsNamedSizesAndThreads);
BENCHMARK_CAPTURE(BM_DownsampleLevel, separate_12, false, 12)->Apply(argsNamedSizesAndThreads);
BENCHMARK_CAPTURE(BM_DownsampleLevel, together_12, true, 12)->Apply(argsNamedSizesAndThreads);
BENCHMARK_CAPTURE(BM_Interpolate, direct, false)->Apply(argsNamedSizesAndThreads);
BENCHMARK_CAPTURE(BM_Interpolate, texture, true)->Apply(argsNamedSizesAndThreads);
BENCHMARK(BM_MemcpyDownsampleBytes)->Apply(trl::bench::argsNamedSizes);

}  // namespace

int main(int argc, char** argv) {
  // One context for the run; each benchmark's image size is in its name (w, h).
  trl::bench::addImagesContext("640x480, 1920x1080");
  return trl::bench::runBenchmarks(argc, argv);
}
