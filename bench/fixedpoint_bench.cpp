// One fixed-point step (gNonLinearIteration) at 640 x 480 with the default weights and iteration
// counts, on all cores, two and one, with the share of its time spent in the solver; beside a
// memcpy of the system's coefficient and right-hand-side planes as a yardstick.
#include <benchmark/benchmark.h>

#include <cstring>

#include "device/parallel.h"
#include "gpu/OpticalFlowGPU_conventions.h"
#include "gpu/OpticalFlowGPU_fixedpoint.h"
#include "scene/scene.h"
#include "support/bench_util.h"

namespace {

using trl::bench::DevicePlanes;

constexpr int kWidth = 640, kHeight = 480;
constexpr float kAlpha = 30.0f, kBeta = 300.0f, kGamma = 5.0f;
constexpr int kOuter = 5, kInner = 10;

// The finest level of a smooth scene before any warp: both images, a mask of ones, no matches,
// zero flow, and the scratch records.
struct StepSetup {
  DevicePlanes first{kWidth, kHeight, 3}, second{kWidth, kHeight, 3}, mask{kWidth, kHeight},
      matchU{kWidth, kHeight}, matchV{kWidth, kHeight}, matchWeight{kWidth, kHeight},
      u{kWidth, kHeight}, v{kWidth, kHeight};
  DevicePlanes du{kWidth, kHeight, 2}, dataTensor{kWidth, kHeight, 6},
      gradTensor{kWidth, kHeight, 6}, weights{kWidth, kHeight, 7}, matrix{kWidth, kHeight, 12},
      rhs{kWidth, kHeight, 2};
  DevicePlanes cgBuffers{kWidth, kHeight, 10};
  int pitch = first.pitch();
  size_t P = size_t(pitch) * kHeight;

  StepSetup() {
    const trl::tools::Scene s = trl::tools::makeSmoothScene(kWidth, kHeight, 1);
    for (int c = 0; c < 3; ++c)
      for (int y = 0; y < kHeight; ++y) {
        const size_t row = (size_t(c) * kHeight + y) * kWidth;
        std::memcpy(first.plane(c) + size_t(y) * pitch, s.image1.data() + row,
                    kWidth * sizeof(float));
        std::memcpy(second.plane(c) + size_t(y) * pitch, s.image2.data() + row,
                    kWidth * sizeof(float));
      }
    mask.fill(1.0f);
    for (DevicePlanes* p : {&matchU, &matchV, &matchWeight}) p->fill(0.0f);
  }
  FPtmp fp() const {
    return FPtmp{du.data(),        dataTensor.data(), gradTensor.data(), weights.plane(0),
                 weights.plane(1), weights.plane(2),  weights.plane(3),  weights.plane(4),
                 weights.plane(5), weights.plane(6),  matrix.data(),     rhs.data()};
  }
  CGtmp cg() const {
    return CGtmp{cgBuffers.plane(0), cgBuffers.plane(2), cgBuffers.plane(4), cgBuffers.plane(6),
                 cgBuffers.plane(8)};
  }
};

StepSetup& setup() {
  static StepSetup s;
  return s;
}

// Counters: the step's and its solves' milliseconds per call from the process-wide timers.
void BM_NonLinearIteration(benchmark::State& state) {
  trl::bench::setThreads(int(state.range(0)));
  StepSetup& s = setup();
  const double make0 = timer_makematrix, solve0 = timer_solver;
  for (auto _ : state) {
    state.PauseTiming();
    s.u.fill(0.0f);
    s.v.fill(0.0f);
    state.ResumeTiming();
    gNonLinearIteration(s.first.data(), s.second.data(), s.mask.data(), s.matchU.data(),
                        s.matchV.data(), s.matchWeight.data(), 1, s.u.data(), s.v.data(), kHeight,
                        kWidth, s.pitch, 3, kAlpha, kBeta, kGamma, kOuter, kInner, 1.0f, s.cg(),
                        s.fp());
  }
  const double calls = double(state.iterations());
  state.counters["threads"] = trl::device::threadCount();
  state.counters["step_ms"] = (timer_makematrix - make0) / calls;
  state.counters["solver_ms"] = (timer_solver - solve0) / calls;
}

// The matrix and right-hand side of one system: 14 planes.
void BM_MemcpySystemBytes(benchmark::State& state) {
  trl::bench::runMemcpyBaseline(state, size_t(14) * kWidth * kHeight * sizeof(float));
}

// Argument: threads (0 = every core).
BENCHMARK(BM_NonLinearIteration)
    ->Arg(0)
    ->Arg(8)
    ->Arg(4)
    ->Arg(2)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpySystemBytes)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  trl::bench::addContext(kWidth, kHeight);
  return trl::bench::runBenchmarks(argc, argv);
}
