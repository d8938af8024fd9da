// Recursive Gaussian smoothing of a 640 x 480 x 3 float image (x then y, in place, as the drivers
// pre-smooth), on one core and on all cores, beside memcpy of the same bytes in the same run.
// Bytes per call: each of the two passes reads and writes the image once.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "containers/CTensor.h"
#include "device/parallel.h"
#include "filters/NFilter.h"
#include "support/bench_util.h"

namespace {

constexpr int kWidth = 640, kHeight = 480, kChannels = 3;
constexpr float kSigma = 2.0f;
constexpr std::size_t kImageBytes = sizeof(float) * kWidth * kHeight * kChannels;

CTensor<float> testImage() {
  CTensor<float> image(kWidth, kHeight, kChannels);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> value(0.0f, 255.0f);
  for (int i = 0; i < image.size(); ++i) image[i] = value(rng);
  return image;
}

// range(0): threads.
void setThreads(benchmark::State& state) {
  trl::device::setThreadCount(static_cast<int>(state.range(0)));
  state.counters["threads"] = static_cast<double>(state.range(0));
}

// Smoothing in place again and again would drive the border values towards 0 (subnormal, slow)
// or upwards, so every call starts from the same image; the copy is not timed.
void refresh(benchmark::State& state, CTensor<float>& image, const CTensor<float>& pristine) {
  state.PauseTiming();
  image = pristine;
  state.ResumeTiming();
}

void BM_RecursiveSmoothXY(benchmark::State& state) {
  setThreads(state);
  const CTensor<float> pristine = testImage();
  CTensor<float> image = pristine;
  for (auto _ : state) {
    refresh(state, image, pristine);
    NFilter::recursiveSmoothX(image, kSigma);
    NFilter::recursiveSmoothY(image, kSigma);
    benchmark::DoNotOptimize(image.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * kImageBytes);
}

void BM_RecursiveSmoothX(benchmark::State& state) {
  setThreads(state);
  const CTensor<float> pristine = testImage();
  CTensor<float> image = pristine;
  for (auto _ : state) {
    refresh(state, image, pristine);
    NFilter::recursiveSmoothX(image, kSigma);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageBytes);
}

void BM_RecursiveSmoothY(benchmark::State& state) {
  setThreads(state);
  const CTensor<float> pristine = testImage();
  CTensor<float> image = pristine;
  for (auto _ : state) {
    refresh(state, image, pristine);
    NFilter::recursiveSmoothY(image, kSigma);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageBytes);
}

// Two copies of the image per iteration: the bytes of the two smoothing passes. The threads
// copy fixed contiguous slices.
void BM_Memcpy(benchmark::State& state) {
  setThreads(state);
  const CTensor<float> source = testImage();
  CTensor<float> target(kWidth, kHeight, kChannels, 0.0f);
  const int threads = static_cast<int>(state.range(0));
  const std::size_t count = static_cast<std::size_t>(source.size());
  for (auto _ : state) {
    for (int copy = 0; copy < 2; ++copy) {
      trl::device::parallelFor(threads, 1, [&](long t) {
        const std::size_t begin = count * t / threads, end = count * (t + 1) / threads;
        std::memcpy(target.data() + begin, source.data() + begin, (end - begin) * sizeof(float));
      });
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * kImageBytes);
}

void threadArgs(benchmark::internal::Benchmark* b) {
  // One core, half of them and all of them.
  const int cores = trl::device::availableCpus();
  b->Arg(1);
  if (cores >= 4) b->Arg(cores / 2);
  if (cores > 1) b->Arg(cores);
  b->UseRealTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_RecursiveSmoothXY)->Apply(threadArgs);
BENCHMARK(BM_RecursiveSmoothX)->Apply(threadArgs);
BENCHMARK(BM_RecursiveSmoothY)->Apply(threadArgs);
BENCHMARK(BM_Memcpy)->Apply(threadArgs);

}  // namespace

int main(int argc, char** argv) {
  benchmark::AddCustomContext("cores", std::to_string(trl::device::availableCpus()));
  benchmark::AddCustomContext("image", std::to_string(kWidth) + " x " + std::to_string(kHeight) +
                                           " x " + std::to_string(kChannels) + " float");
  return trl::bench::runBenchmarks(argc, argv);
}
