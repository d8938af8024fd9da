// Shared pieces of the benchmarks: the core count and image size in the context, the common
// main, the usual argument sets, a memcpy baseline over the same bytes, thread-count control
// and pitched device planes filled with reproducible random values.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace trl::bench {

// CPUs this process may run on.
int coreCount();

// Adds "cores" and "image" (WxH) to the benchmark context printed before the results.
void addContext(int width, int height);
// The same with a free description of the image sizes, e.g. "640x480, 1920x1080".
void addContext(const char* images);

// "cores" and "images" (a free description of the sizes run, which each benchmark's name
// gives as its w and h arguments).
void addImagesContext(const char* images);

// The body of every benchmark's main: parses the Google Benchmark flags (an unknown argument
// is reported and returns 1), runs the selected benchmarks and returns 0. Add the context
// before calling it.
int runBenchmarks(int argc, char** argv);

// Bytes of a width x height float plane.
size_t planeBytes(int width, int height);

// Arguments {width, height, threads} at 640x480 and 1920x1080, on all cores (0) and on one,
// with the "min" statistic.
void argsSizesAndThreads(benchmark::internal::Benchmark* b);
// Arguments named w, h, threads at 640x480 and 1920x1080, on one core and on all (0), in
// microseconds of real time.
void argsNamedSizesAndThreads(benchmark::internal::Benchmark* b);
// Arguments named w, h at 640x480 and 1920x1080 in microseconds of real time: the memcpy
// baselines of argsNamedSizesAndThreads.
void argsNamedSizes(benchmark::internal::Benchmark* b);

// "WxH, N threads" for a benchmark's label.
std::string sizeLabel(int width, int height, int threads);

// Sets the runtime's thread count for the current benchmark: 1 = one core, 0 = the count at
// start (all CPUs, or TRELL_NUM_THREADS / OMP_NUM_THREADS where set).
void setThreads(int threads);

// Benchmark loop body of a plain single-threaded memcpy of `bytes` bytes between two
// buffers allocated once; reports bytes/s so that kernels can be read against it.
void runMemcpyBaseline(benchmark::State& state, size_t bytes);

// Adds a "min" statistic over repetitions (run with --benchmark_repetitions=N): on a shared
// machine the fastest repetition is the best estimate of the cost itself.
void addMinStatistic(benchmark::internal::Benchmark* b);

// Reports `bytesPerIteration` moved per iteration as bytes/s on `state`.
void setBytesMoved(benchmark::State& state, size_t bytesPerIteration);

// `count` planes of width x height floats in one cudaMallocPitch allocation (a plane stack),
// released on destruction. Fill values are reproducible for a given seed.
class DevicePlanes {
 public:
  DevicePlanes(int width, int height, int count = 1);
  ~DevicePlanes();
  DevicePlanes(const DevicePlanes&) = delete;
  DevicePlanes& operator=(const DevicePlanes&) = delete;

  float* data() const { return data_; }
  float* plane(int k) const { return data_ + size_t(k) * size_t(pitch_) * size_t(height_); }
  int pitch() const { return pitch_; }  // in floats
  int width() const { return width_; }
  int height() const { return height_; }
  int count() const { return count_; }
  // Bytes of the covered pixels of one plane (width * height * 4).
  size_t planeBytes() const { return size_t(width_) * size_t(height_) * sizeof(float); }

  // Uniform values in [lo, hi) in every pixel of every plane.
  void fillRandom(uint32_t seed, float lo = 0.0f, float hi = 1.0f);
  void fill(float value);

 private:
  float* data_ = nullptr;
  int width_, height_, count_, pitch_ = 0;
};

}  // namespace trl::bench
