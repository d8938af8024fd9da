// The CPU reference driver runFlow at 640 x 480 with the default parameters, on every core and
// on one, beside the device driver runFlowGPU on the same images in the same run; and its
// stages (host descriptors and confidence, host re-verification, CPU coarse-to-fine solve) so
// that the whole can be read against its parts. The drivers' progress lines are discarded.
#include <benchmark/benchmark.h>

#include <vector>

#include "driver/trell.h"
#include "driver/trell_hostdescriptors.h"
#include "flow/COpticFlowPart_solver.h"
#include "matching/HOGMatch_driver.h"
#include "scene/scene.h"
#include "support/bench_util.h"
#include "view/silence.h"

namespace {

constexpr int kWidth = 640, kHeight = 480;

const trl::tools::Scene& scene() {
  static const trl::tools::Scene s = [] {
    trl::tools::SceneOptions o;
    o.width = kWidth;
    o.height = kHeight;
    return trl::tools::makeScene(o);
  }();
  return s;
}

// The inputs of the host re-verification and of the solver: host descriptors, confidence,
// energies and the device match field of the scene.
struct Prepared {
  CTensor<float> image1, image2, hog1, hog2;
  CMatrix<float> conf;
  std::vector<float> energy1, energy2;
  float meanConf = 0;
  CTensor<float> matchU, matchV, matchWeight;
  Prepared() : image1(scene().image1), image2(scene().image2) {
    trl::tools::SilencedOutput quiet(true);  // discards the progress lines
    computeHOG(image1, hog1);
    computeConfidence(image1, image2, conf);
    computeHOG(image2, hog2);
    energy1 = trl::driver::descriptorEnergy(hog1);
    energy2 = trl::driver::descriptorEnergy(hog2);
    float sum = 0;
    for (int i = 0; i < conf.size(); ++i) sum += conf[i];
    meanConf = sum / float(conf.size());
    matchU = matchV = matchWeight = CTensor<float>(kWidth, kHeight, 1, 0.0f);
    HOGMatch(image1.data(), image2.data(), hog1.data(), hog2.data(), conf.data(),
             matchWeight.data(), matchU.data(), matchV.data(), kWidth, kHeight);
  }
};

const Prepared& prepared() {
  static const Prepared p;
  return p;
}

void BM_RunFlow(benchmark::State& state) {
  trl::bench::setThreads(int(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    CTensor<float> a(scene().image1), b(scene().image2), flow;
    state.ResumeTiming();
    trl::tools::SilencedOutput quiet(true);  // discards the progress lines
    runFlow(a, b, flow, trl::kDefaultSigma, trl::kDefaultAlpha, trl::kDefaultBeta,
            trl::kDefaultGamma, trl::kDefaultEta, trl::kDefaultOuterIterations,
            trl::kDefaultInnerIterations);
    benchmark::DoNotOptimize(flow.data());
  }
}

void BM_RunFlowGPU(benchmark::State& state) {
  trl::bench::setThreads(int(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    CTensor<float> a(scene().image1), b(scene().image2), flow;
    state.ResumeTiming();
    trl::tools::SilencedOutput quiet(true);  // discards the progress lines
    runFlowGPU(a, b, flow, trl::kDefaultSigma, trl::kDefaultAlpha, trl::kDefaultBeta,
               trl::kDefaultGamma, trl::kDefaultEta, trl::kDefaultOuterIterations,
               trl::kDefaultInnerIterations);
    benchmark::DoNotOptimize(flow.data());
  }
}

// Both descriptor fields and the confidence of the first image.
void BM_HostDescriptors(benchmark::State& state) {
  trl::bench::setThreads(int(state.range(0)));
  CTensor<float> a(scene().image1), b(scene().image2), hog1, hog2;
  CMatrix<float> conf;
  for (auto _ : state) {
    computeHOG(a, hog1);
    computeConfidence(a, b, conf);
    computeHOG(b, hog2);
    benchmark::DoNotOptimize(hog2.data());
  }
}

// The device search of the host-array matcher on the host descriptors.
void BM_HOGMatch(benchmark::State& state) {
  trl::bench::setThreads(int(state.range(0)));
  Prepared& p = const_cast<Prepared&>(prepared());
  for (auto _ : state) {
    trl::tools::SilencedOutput quiet(true);  // discards the progress lines
    HOGMatch(p.image1.data(), p.image2.data(), p.hog1.data(), p.hog2.data(), p.conf.data(),
             p.matchWeight.data(), p.matchU.data(), p.matchV.data(), kWidth, kHeight);
  }
}

void BM_HostReverification(benchmark::State& state) {
  trl::bench::setThreads(int(state.range(0)));
  const Prepared& p = prepared();
  const trl::driver::SearchField first{p.hog1.data(), p.energy1.data(), p.image1.data()};
  const trl::driver::SearchField second{p.hog2.data(), p.energy2.data(), p.image2.data()};
  for (auto _ : state) {
    trl::tools::SilencedOutput quiet(true);  // discards the progress lines
    trl::driver::verifyMatches(first, second, p.conf, p.meanConf, p.matchU, p.matchV,
                               p.matchWeight);
  }
}

void BM_WarpingGeometric(benchmark::State& state) {
  trl::bench::setThreads(int(state.range(0)));
  Prepared& p = const_cast<Prepared&>(prepared());
  CTensor<float> flow;
  for (auto _ : state) {
    trl::tools::SilencedOutput quiet(true);  // discards the progress lines
    COpticFlow::warpingGeometric(p.image1, p.image2, flow, p.matchU, p.matchV, p.matchWeight,
                                 nullptr, 0.0f, trl::kDefaultAlpha, trl::kDefaultBeta,
                                 trl::kDefaultGamma, 0.0f, trl::kDefaultEta,
                                 trl::kDefaultOuterIterations, trl::kDefaultInnerIterations, 1.85f);
    benchmark::DoNotOptimize(flow.data());
  }
}

// Arguments: threads (0 = every core, 1 = one). Whole runs take seconds: one iteration each,
// the fastest of three repetitions ("min").
#define TRELL_CPUREF_BENCH(name)           \
  BENCHMARK(name)                          \
      ->Arg(0)                             \
      ->Arg(1)                             \
      ->Iterations(1)                      \
      ->Repetitions(3)                     \
      ->Apply(trl::bench::addMinStatistic) \
      ->DisplayAggregatesOnly(true)        \
      ->Unit(benchmark::kMillisecond)
TRELL_CPUREF_BENCH(BM_RunFlow);
TRELL_CPUREF_BENCH(BM_RunFlowGPU);
TRELL_CPUREF_BENCH(BM_HostDescriptors);
TRELL_CPUREF_BENCH(BM_HOGMatch);
TRELL_CPUREF_BENCH(BM_HostReverification);
TRELL_CPUREF_BENCH(BM_WarpingGeometric);

}  // namespace

int main(int argc, char** argv) {
  trl::bench::addContext(kWidth, kHeight);
  return trl::bench::runBenchmarks(argc, argv);
}
