// Warping of a three-channel image at 640 x 480 and 1920 x 1080, on one core and on all cores,
// by the direct path the system runs and by the texture path, beside a memcpy of the same
// bytes in the same run. Flows: smooth (sinusoids of up to 8 and 6 pixels, as real flow
// fields vary) and random (independent per pixel within +-8 pixels, the worst case for
// locality). Bytes per call: u, v and
// the three planes of the second image read, the three output planes and the mask written
// (the first image is read only where the position falls outside, not counted).
#include <benchmark/benchmark.h>

#include <cmath>

#include "device/device.h"
#include "gpu/OpticalFlowGPU_warp.h"
#include "support/bench_util.h"

namespace {

using trl::bench::DevicePlanes;

constexpr int kChannels = 3;
constexpr int kPlanesMoved = 2 + kChannels + kChannels + 1;

using trl::bench::argsNamedSizesAndThreads;
using trl::bench::planeBytes;

// A smooth field: u = 8 sin(0.01 x + 0.003 y), v = 6 cos(0.004 x - 0.01 y).
void fillSmoothFlow(DevicePlanes& u, DevicePlanes& v) {
  for (int y = 0; y < u.height(); ++y)
    for (int x = 0; x < u.width(); ++x) {
      u.data()[size_t(y) * u.pitch() + x] = 8.0f * std::sin(0.01f * x + 0.003f * y);
      v.data()[size_t(y) * v.pitch() + x] = 6.0f * std::cos(0.004f * x - 0.01f * y);
    }
}

void BM_WarpMotion(benchmark::State& state, bool texturePath, bool smooth) {
  const int w = int(state.range(0)), h = int(state.range(1));
  trl::bench::setThreads(int(state.range(2)));
  DevicePlanes first(w, h, kChannels), second(w, h, kChannels), out(w, h, kChannels);
  DevicePlanes u(w, h), v(w, h), mask(w, h);
  first.fillRandom(1);
  second.fillRandom(2);
  if (smooth) {
    fillSmoothFlow(u, v);
  } else {
    u.fillRandom(3, -8.0f, 8.0f);
    v.fillRandom(4, -8.0f, 8.0f);
  }
  const auto warp = texturePath ? trl::gpu::gWarpMotionTexture : gWarpMotion;
  for (auto _ : state) {
    warp(out.data(), u.data(), v.data(), second.data(), first.data(), kChannels, mask.data(), h, w,
         first.pitch());
    benchmark::ClobberMemory();
  }
  trl::bench::setBytesMoved(state, kPlanesMoved * planeBytes(w, h));
}

void BM_MemcpyWarpBytes(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  trl::bench::runMemcpyBaseline(state, kPlanesMoved * planeBytes(w, h) / 2);
}

BENCHMARK_CAPTURE(BM_WarpMotion, direct_smooth, false, true)->Apply(argsNamedSizesAndThreads);
BENCHMARK_CAPTURE(BM_WarpMotion, texture_smooth, true, true)->Apply(argsNamedSizesAndThreads);
BENCHMARK_CAPTURE(BM_WarpMotion, direct_random, false, false)->Apply(argsNamedSizesAndThreads);
BENCHMARK_CAPTURE(BM_WarpMotion, texture_random, true, false)->Apply(argsNamedSizesAndThreads);
BENCHMARK(BM_MemcpyWarpBytes)->Apply(trl::bench::argsNamedSizes);

}  // namespace

int main(int argc, char** argv) {
  // One context for the run; each benchmark's image size is in its name (w, h).
  trl::bench::addImagesContext("640x480, 1920x1080");
  return trl::bench::runBenchmarks(argc, argv);
}
