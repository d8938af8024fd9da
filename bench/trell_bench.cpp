// One trell call (both directions, default parameters) end to end on a synthetic scene
// (textured background, two objects moving 40 to 80 pixels) at 640 x 480 and 1024 x 436, on
// all cores, two and one. Counters: the process's peak resident memory after the call, and
// the share of the call's time spent in descriptor matching and in the variational solves
// (from the library's own timing totals).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <utility>

#include "driver/trell.h"
#include "gpu/OpticalFlowGPU_conventions.h"
#include "scene/scene.h"
#include "support/bench_util.h"
#include "view/silence.h"

namespace {

double peakResidentMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

void BM_Trell(benchmark::State& state) {
  trl::tools::SceneOptions o;
  o.width = int(state.range(0));
  o.height = int(state.range(1));
  const trl::tools::Scene scene = trl::tools::makeScene(o);
  trl::bench::setThreads(int(state.range(2)));
  state.counters["threads"] = double(state.range(2) > 0 ? state.range(2) : trl::bench::coreCount());
  CTensor<float> forward, backward;
  const double hogBefore = timer_HOG, varBefore = timer_var, totalBefore = timer_total;
  {
    trl::tools::SilencedOutput quiet(true);  // discards the progress lines
    for (auto _ : state) {
      trell(scene.image1, scene.image2, forward, backward);
      benchmark::ClobberMemory();
    }
  }
  const double total = timer_total - totalBefore;
  state.counters["matchShare"] = (timer_HOG - hogBefore) / total;
  state.counters["solveShare"] = (timer_var - varBefore) / total;
  state.counters["peakMiB"] = peakResidentMiB();
}

void sizes(benchmark::internal::Benchmark* b) {
  for (auto [w, h] : {std::pair{640, 480}, std::pair{1024, 436}})
    for (int threads : {0, 2, 1}) b->Args({w, h, threads});
  b->ArgNames({"w", "h", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
}

BENCHMARK(BM_Trell)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
  trl::bench::addContext("640x480, 1024x436 (synthetic scene, two objects)");
  return trl::bench::runBenchmarks(argc, argv);
}
