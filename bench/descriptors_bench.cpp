// Descriptor field (15 bins of a 3-channel image) and the matching measures (confidence map,
// its sum, the two descriptor energies) at 640 x 480 and 1024 x 436, on all cores, 8, 4 and
// one; each figure also as the fastest of five repetitions.
// Bytes per call are the planes each stage must at least read and write once; a memcpy of the
// same bytes runs beside them.
#include <benchmark/benchmark.h>

#include <utility>

#include "gpu/OpticalFlowGPU_conventions.h"
#include "matching/HOGMatch.h"
#include "support/bench_util.h"

using namespace trl::device;
using trl::bench::DevicePlanes;

namespace {

constexpr int kChannels = 3, kBins = 15;

// Arguments: width, height, threads (0 = all cores).
void configure(benchmark::State& state, int& width, int& height) {
  width = int(state.range(0));
  height = int(state.range(1));
  trl::bench::setThreads(int(state.range(2)));
  state.counters["threads"] = double(state.range(2) > 0 ? state.range(2) : trl::bench::coreCount());
}

using trl::bench::planeBytes;

// Image in, field out.
size_t descriptorBytes(int width, int height) {
  return (kChannels + kBins) * planeBytes(width, height);
}

// Image in and confidence out, the confidence read for its sum, two fields read and two
// energies written.
size_t measureBytes(int width, int height) {
  return (kChannels + 2 + 2 * kBins + 2) * planeBytes(width, height);
}

void BM_Descriptors(benchmark::State& state) {
  int width, height;
  configure(state, width, height);
  DevicePlanes image(width, height, kChannels), hog(width, height, kBins);
  image.fillRandom(1u, 0.0f, 255.0f);
  for (auto _ : state) {
    gComputeHOG(image.data(), hog.data(), kChannels, kBins, height, width, image.pitch());
    benchmark::ClobberMemory();
  }
  trl::bench::setBytesMoved(state, descriptorBytes(width, height));
}

void BM_MatchMeasures(benchmark::State& state) {
  int width, height;
  configure(state, width, height);
  DevicePlanes image(width, height, kChannels), conf(width, height);
  DevicePlanes hog1(width, height, kBins), hog2(width, height, kBins);
  DevicePlanes energy1(width, height), energy2(width, height);
  image.fillRandom(2u, 0.0f, 255.0f);
  hog1.fillRandom(3u, 0.0f, 40.0f);
  hog2.fillRandom(4u, 0.0f, 40.0f);
  const int pitch = image.pitch();
  for (auto _ : state) {
    gComputeConfidence(image.data(), conf.data(), height, width, pitch, kChannels);
    cudaConfigureCall(pixelGrid(width, height), pixelBlock());
    computeEnergy_kernel(hog1.data(), energy1.data(), height, width, pitch, kBins);
    cudaConfigureCall(pixelGrid(width, height), pixelBlock());
    computeEnergy_kernel(hog2.data(), energy2.data(), height, width, pitch, kBins);
    benchmark::DoNotOptimize(gCompute2DSum(conf.data(), height, width, pitch));
  }
  trl::bench::setBytesMoved(state, measureBytes(width, height));
}

void BM_Confidence(benchmark::State& state) {
  int width, height;
  configure(state, width, height);
  DevicePlanes image(width, height, kChannels), conf(width, height);
  image.fillRandom(2u, 0.0f, 255.0f);
  for (auto _ : state) {
    gComputeConfidence(image.data(), conf.data(), height, width, image.pitch(), kChannels);
    benchmark::ClobberMemory();
  }
  trl::bench::setBytesMoved(state, (kChannels + 1) * planeBytes(width, height));
}

void BM_MemcpyDescriptorBytes(benchmark::State& state) {
  int width, height;
  configure(state, width, height);
  // The baseline counts read and write; halve the bytes so the total equals the stage's.
  trl::bench::runMemcpyBaseline(state, descriptorBytes(width, height) / 2);
}

void sizes(benchmark::internal::Benchmark* b) {
  for (auto [w, h] : {std::pair{640, 480}, std::pair{1024, 436}})
    for (int threads : {0, 8, 4, 1}) b->Args({w, h, threads});
  b->ArgNames({"w", "h", "threads"})
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Repetitions(5)
      ->Apply(trl::bench::addMinStatistic)
      ->DisplayAggregatesOnly(true);
}

BENCHMARK(BM_Descriptors)->Apply(sizes);
BENCHMARK(BM_Confidence)->Apply(sizes);
BENCHMARK(BM_MatchMeasures)->Apply(sizes);
BENCHMARK(BM_MemcpyDescriptorBytes)->Apply(sizes);

}  // namespace

// The image size of each run is in its name (w, h); the context names the cores and sizes.
int main(int argc, char** argv) {
  trl::bench::addImagesContext("640x480, 1024x436");
  return trl::bench::runBenchmarks(argc, argv);
}
