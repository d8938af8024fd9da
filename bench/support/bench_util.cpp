// Shared benchmark helpers.
#include "support/bench_util.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "device/device.h"
#include "device/parallel.h"

namespace trl::bench {
namespace {
// The thread count when the program started: every CPU, unless TRELL_NUM_THREADS or
// OMP_NUM_THREADS says otherwise.
const int kDefaultThreads = trl::device::threadCount();
}  // namespace

int coreCount() {
  return trl::device::availableCpus();
}

void addContext(int width, int height) {
  benchmark::AddCustomContext("cores", std::to_string(coreCount()));
  benchmark::AddCustomContext("image", std::to_string(width) + "x" + std::to_string(height));
}

void addContext(const char* images) {
  benchmark::AddCustomContext("cores", std::to_string(coreCount()));
  benchmark::AddCustomContext("image", images);
}

void addImagesContext(const char* images) {
  benchmark::AddCustomContext("cores", std::to_string(coreCount()));
  benchmark::AddCustomContext("images", images);
}

int runBenchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it recognises from argv and lowers argc, so whatever is left
  // besides the program name is unknown.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

size_t planeBytes(int width, int height) {
  // Widening to size_t before multiplying keeps large sizes from overflowing int. 640 x 480 gives
  // 1228800 bytes.
  return size_t(width) * size_t(height) * sizeof(float);
}

void argsSizesAndThreads(benchmark::internal::Benchmark* b) {
  addMinStatistic(b);
  for (int threads : {0, 1}) {
    b->Args({640, 480, threads});
    b->Args({1920, 1080, threads});
  }
}

void argsNamedSizesAndThreads(benchmark::internal::Benchmark* b) {
  // Threads are the outer loop, so both sizes run on one thread before either runs on the default
  // count.
  for (int threads : {1, 0})
    for (auto [w, h] : {std::pair{640, 480}, std::pair{1920, 1080}}) b->Args({w, h, threads});
  b->ArgNames({"w", "h", "threads"})->Unit(benchmark::kMicrosecond)->UseRealTime();
}

void argsNamedSizes(benchmark::internal::Benchmark* b) {
  b->Args({640, 480})
      ->Args({1920, 1080})
      ->ArgNames({"w", "h"})
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
}

// A count of 0 is shown as the number setThreads would choose for it: with 8 threads at start,
// (640, 480, 0) gives "640x480, 8 threads".
std::string sizeLabel(int width, int height, int threads) {
  return std::to_string(width) + "x" + std::to_string(height) + ", " +
         std::to_string(threads > 0 ? threads : kDefaultThreads) + " threads";
}

// The count for 0 was taken at program start, so an earlier benchmark that set one thread does not
// affect it.
void setThreads(int threads) {
  trl::device::setThreadCount(threads > 0 ? threads : kDefaultThreads);
}

void addMinStatistic(benchmark::internal::Benchmark* b) {
  b->ComputeStatistics("min", [](const std::vector<double>& v) {
    // The guard matters because min_element on an empty range returns end, which must not be
    // dereferenced.
    return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
  });
}

void setBytesMoved(benchmark::State& state, size_t bytesPerIteration) {
  // The library expects the total over the run and divides by time itself, so call this after the
  // timing loop, when the iteration count is final.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytesPerIteration));
}

void runMemcpyBaseline(benchmark::State& state, size_t bytes) {
  // Filling both buffers here touches their memory before timing starts.
  std::vector<unsigned char> src(bytes, 1), dst(bytes, 0);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), bytes);
    // Nothing reads dst, so these two calls stop the compiler from dropping the copy.
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  // A copy reads and writes every byte; count both, as the kernels count their traffic.
  setBytesMoved(state, 2 * bytes);
}

DevicePlanes::DevicePlanes(int width, int height, int count)
    : width_(width), height_(height), count_(count) {
  size_t pitchBytes = 0;
  void* p = nullptr;
  // The planes are stacked as one tall image of height * count rows with a common pitch, so plane
  // k starts k * height rows down. A constructor has no status to return, hence the abort on
  // failure.
  if (trl::device::cudaMallocPitch(&p, &pitchBytes, size_t(width) * sizeof(float),
                                   size_t(height) * size_t(count)) != trl::device::cudaSuccess)
    std::abort();
  data_ = static_cast<float*>(p);
  pitch_ = int(pitchBytes / sizeof(float));
  fill(0.0f);
}

DevicePlanes::~DevicePlanes() {
  trl::device::cudaFree(data_);
}

void DevicePlanes::fillRandom(uint32_t seed, float lo, float hi) {
  // One generator runs through all rows and planes, so planes differ from each other. Padding is
  // skipped without drawing a number, which makes the values independent of the pitch.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  for (int row = 0; row < height_ * count_; ++row)
    for (int x = 0; x < width_; ++x) data_[size_t(row) * pitch_ + x] = dist(rng);
}

void DevicePlanes::fill(float value) {
  // Only the first width_ floats of each row are written; padding up to the pitch is left alone.
  for (int row = 0; row < height_ * count_; ++row)
    for (int x = 0; x < width_; ++x) data_[size_t(row) * pitch_ + x] = value;
}

}  // namespace trl::bench
