// The whole coarse-to-fine solve (gVariationalFlowTrell) at 640 x 480 with the default
// parameters and an empty match field, on all cores, two and one. Each solve prints its scale
// count and the accumulated stage timing lines; the counters give each stage's milliseconds
// per solve.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

#include "device/device.h"
#include "device/parallel.h"
#include "gpu/OpticalFlowGPU_coarsetofine.h"
#include "gpu/OpticalFlowGPU_conventions.h"
#include "scene/scene.h"
#include "support/bench_util.h"

namespace {

using trl::bench::DevicePlanes;

constexpr int kWidth = 640, kHeight = 480;

struct SolveSetup {
  DevicePlanes image1{kWidth, kHeight, 3}, image2{kWidth, kHeight, 3}, matchU{kWidth, kHeight},
      matchV{kWidth, kHeight}, matchWeight{kWidth, kHeight};

  SolveSetup() {
    const trl::tools::Scene s = trl::tools::makeSmoothScene(kWidth, kHeight, 1);
    const int pitch = image1.pitch();
    for (int c = 0; c < 3; ++c)
      for (int y = 0; y < kHeight; ++y) {
        const size_t row = (size_t(c) * kHeight + y) * kWidth;
        std::memcpy(image1.plane(c) + size_t(y) * pitch, s.image1.data() + row,
                    kWidth * sizeof(float));
        std::memcpy(image2.plane(c) + size_t(y) * pitch, s.image2.data() + row,
                    kWidth * sizeof(float));
      }
    for (DevicePlanes* p : {&matchU, &matchV, &matchWeight}) p->fill(0.0f);
  }
};

void BM_VariationalFlowTrell(benchmark::State& state) {
  trl::bench::setThreads(int(state.range(0)));
  static SolveSetup s;
  const double solver0 = timer_solver, make0 = timer_makematrix, interp0 = timer_interp_warp,
               down0 = timer_down, memcpy0 = timer_memcpy;
  for (auto _ : state) {
    float *u = nullptr, *v = nullptr;
    gVariationalFlowTrell(s.image1.data(), s.image2.data(), &u, &v, s.matchU.data(),
                          s.matchV.data(), s.matchWeight.data(), 1, kHeight, kWidth,
                          s.image1.pitch(), 3, 0.0f, 30.0f, 300.0f, 5.0f, 0.95f, 5, 10, 1);
    std::fflush(stdout);
    trl::device::cudaFree(u);
    trl::device::cudaFree(v);
  }
  const double calls = double(state.iterations());
  state.counters["threads"] = trl::device::threadCount();
  state.counters["solver_ms"] = (timer_solver - solver0) / calls;
  // The fixed-point steps without their solves: tensors, weights and assembly.
  state.counters["assembly_ms"] = ((timer_makematrix - make0) - (timer_solver - solver0)) / calls;
  state.counters["interp_warp_ms"] = (timer_interp_warp - interp0) / calls;
  state.counters["down_ms"] = (timer_down - down0) / calls;
  state.counters["alloc_ms"] = (timer_memcpy - memcpy0) / calls;
}

// Argument: threads (0 = every core). A few solves each: one takes seconds on one core.
BENCHMARK(BM_VariationalFlowTrell)
    ->Arg(0)
    ->Arg(8)
    ->Arg(4)
    ->Arg(2)
    ->Arg(1)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  trl::bench::addContext(kWidth, kHeight);
  return trl::bench::runBenchmarks(argc, argv);
}
