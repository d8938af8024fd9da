// Conjugate-gradient iteration at 640 x 480 on all cores, two and one: the fused solver and the
// one-kernel-per-step sequence, each against the time to read the coefficient planes and
// vectors of an iteration once (measured in the same loop), with memcpy and read-stream
// baselines of the same bytes; and the fused iteration on one thread at the sizes of smaller
// pyramid levels, whose buffers stay in the caches.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "device/device.h"
#include "device/parallel.h"
#include "gpu/solvers.h"
#include "support/bench_util.h"

namespace {

using trl::bench::DevicePlanes;

constexpr int kWidth = 640, kHeight = 480;
constexpr int kIterations =
    10;  // per timed solve; the time of a solve without iterations is taken off
// What one iteration must read at least once: matrix planes 0, 1, 2, 3, 4, 6, 8, 10 and the
// two planes of x, r, z, p and q.
constexpr int kMatrixPlanesRead[] = {0, 1, 2, 3, 4, 6, 8, 10};
constexpr size_t kStreamPlanes = 8 + 10;
constexpr size_t kStreamBytes = kStreamPlanes * size_t(kWidth) * kHeight * sizeof(float);

// A symmetric positive definite system (diagonally dominant blocks plus a smoothness stencil
// with links shared by both their pixels) and the solver's buffers.
struct CGSetup {
  int width, height;
  DevicePlanes matrix{width, height, 12}, rhs{width, height, 2}, x{width, height, 2},
      start{width, height, 2};
  DevicePlanes r{width, height, 2}, z{width, height, 2}, spare{width, height, 2},
      p{width, height, 2}, q{width, height, 2};
  int pitch = matrix.pitch();
  size_t P = size_t(pitch) * height;

  CGSetup(int w, int h) : width(w), height(h) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<float> right(size_t(width) * height, 0.0f), down(right.size(), 0.0f);
    for (int y = 0; y < height; ++y)
      for (int x0 = 0; x0 < width; ++x0) {
        if (x0 + 1 < width) right[size_t(y) * width + x0] = 0.2f + unit(rng);
        if (y + 1 < height) down[size_t(y) * width + x0] = 0.2f + unit(rng);
      }
    for (int y = 0; y < height; ++y)
      for (int x0 = 0; x0 < width; ++x0) {
        const size_t k = size_t(y) * width + x0, i = size_t(y) * pitch + x0;
        const float up = y > 0 ? down[k - width] : 0.0f, left = x0 > 0 ? right[k - 1] : 0.0f;
        const float sum = up + left + right[k] + down[k];
        const float c = unit(rng) - 0.5f;
        float* m = matrix.data();
        m[i] = 1.0f + unit(rng) + sum;
        m[P + i] = m[2 * P + i] = c;
        m[3 * P + i] = 1.0f + unit(rng) + sum;
        m[4 * P + i] = m[5 * P + i] = -up;
        m[6 * P + i] = m[7 * P + i] = -left;
        m[8 * P + i] = m[9 * P + i] = -right[k];
        m[10 * P + i] = m[11 * P + i] = -down[k];
      }
    rhs.fillRandom(2, -1.0f, 1.0f);
    start.fillRandom(3, -0.5f, 0.5f);
  }

  CGtmp cg() const { return CGtmp{r.data(), z.data(), spare.data(), p.data(), q.data()}; }

  void resetX() { std::memcpy(x.data(), start.data(), 2 * P * sizeof(float)); }

  // Reads every buffer an iteration needs once (in-image rows), on the current threads.
  double streamOnce() const {
    std::vector<const float*> planes;
    for (int k : kMatrixPlanesRead) planes.push_back(matrix.data() + size_t(k) * P);
    for (const DevicePlanes* v : {&x, &r, &z, &p, &q}) {
      planes.push_back(v->data());
      planes.push_back(v->data() + P);
    }
    const long rows = long(planes.size()) * height;
    std::vector<double> rowTotals(size_t(rows), 0.0);
    trl::device::parallelFor(rows, 16, [&](long row) {
      const float* src = planes[size_t(row / height)] + size_t(row % height) * pitch;
      float s[8] = {};
      for (int i = 0; i < width; i += 8)
        for (int l = 0; l < 8; ++l) s[l] += src[i + l];
      for (float v : s) rowTotals[size_t(row)] += v;
    });
    double total = 0.0;
    for (double t : rowTotals) total += t;
    return total;
  }
};

CGSetup& setup(int width = kWidth, int height = kHeight) {
  static std::map<std::pair<int, int>, std::unique_ptr<CGSetup>> setups;
  std::unique_ptr<CGSetup>& s = setups[{width, height}];
  if (!s) s = std::make_unique<CGSetup>(width, height);
  return *s;
}

using Clock = std::chrono::steady_clock;
double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

using Solver = void (*)(float*, float*, float*, float*, int, int, int, int, CGtmp);

// Time per iteration: (solve with kIterations - solve with none) / kIterations. The machine
// may be shared, so the counters also give the fastest iteration and the fastest read of the
// iteration's buffers once (measured in the same loop, on the same threads) and their ratio
// "vs_stream".
void runIteration(benchmark::State& state, Solver solver, int threads, int width = kWidth,
                  int height = kHeight) {
  trl::bench::setThreads(threads);
  CGSetup& s = setup(width, height);
  const size_t P = s.P;
  double bestIteration = 1e30, bestStream = 1e30;
  for (auto _ : state) {
    s.resetX();
    const auto t0 = Clock::now();
    solver(s.matrix.data(), s.rhs.data(), s.x.data(), s.x.data() + P, height, width, s.pitch, 0,
           s.cg());
    const auto t1 = Clock::now();
    s.resetX();
    const auto t2 = Clock::now();
    solver(s.matrix.data(), s.rhs.data(), s.x.data(), s.x.data() + P, height, width, s.pitch,
           kIterations, s.cg());
    const auto t3 = Clock::now();
    benchmark::DoNotOptimize(s.streamOnce());
    const auto t4 = Clock::now();
    const double perIteration = (seconds(t2, t3) - seconds(t0, t1)) / kIterations;
    state.SetIterationTime(perIteration);
    bestIteration = std::min(bestIteration, perIteration);
    bestStream = std::min(bestStream, seconds(t3, t4));
  }
  state.counters["threads"] = trl::device::threadCount();
  state.counters["iter_min_us"] = bestIteration * 1e6;
  state.counters["stream_min_us"] = bestStream * 1e6;
  state.counters["vs_stream"] = bestIteration / bestStream;
  trl::bench::setBytesMoved(state, kStreamPlanes * size_t(width) * height * sizeof(float));
}

void BM_CGIteration(benchmark::State& state) {
  runIteration(state, gPCG, int(state.range(0)));
}
void BM_CGIterationKernelSequence(benchmark::State& state) {
  runIteration(state, trl::solvers::kernelPCG, int(state.range(0)));
}
// One thread at width x height (the arguments); per pixel: divide by the pixel count.
void BM_CGIterationLevel(benchmark::State& state) {
  runIteration(state, gPCG, 1, int(state.range(0)), int(state.range(1)));
  state.counters["ns_per_pixel"] =
      state.counters["iter_min_us"] * 1e3 / double(state.range(0) * state.range(1));
}

// Reading the iteration's buffers once.
void BM_StreamOnce(benchmark::State& state) {
  trl::bench::setThreads(int(state.range(0)));
  CGSetup& s = setup();
  for (auto _ : state) benchmark::DoNotOptimize(s.streamOnce());
  state.counters["threads"] = trl::device::threadCount();
  trl::bench::setBytesMoved(state, kStreamBytes);
}

// memcpy of the same bytes: the shared single-thread baseline, and split over all threads.
void BM_MemcpySameBytes(benchmark::State& state) {
  trl::bench::setThreads(int(state.range(0)));
  const int threads = trl::device::threadCount();
  state.counters["threads"] = threads;
  if (threads == 1) {
    trl::bench::runMemcpyBaseline(state, kStreamBytes);
    return;
  }
  std::vector<unsigned char> src(kStreamBytes, 1), dst(kStreamBytes, 0);
  const size_t part = (kStreamBytes + size_t(threads) - 1) / size_t(threads);
  for (auto _ : state) {
    trl::device::parallelFor(threads, 1, [&](long t) {
      const size_t begin = size_t(t) * part;
      if (begin < kStreamBytes)
        std::memcpy(dst.data() + begin, src.data() + begin, std::min(part, kStreamBytes - begin));
    });
    benchmark::ClobberMemory();
  }
  trl::bench::setBytesMoved(state, 2 * kStreamBytes);  // read and write, as the baseline counts
}

// Five repetitions in microseconds, shown as their aggregates with the fastest ("min"): on a
// shared machine the mean carries other processes' load.
void fiveRepetitions(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMicrosecond)->Repetitions(5);
  trl::bench::addMinStatistic(b);
  b->DisplayAggregatesOnly(true);
}

// Arguments: threads (0 = every core).
BENCHMARK(BM_CGIteration)->Arg(0)->Arg(2)->Arg(1)->UseManualTime()->Apply(fiveRepetitions);
BENCHMARK(BM_CGIterationKernelSequence)->Arg(0)->Arg(1)->UseManualTime()->Apply(fiveRepetitions);
// Levels of a 640 x 480 pyramid: all buffers in memory, about in the last-level cache, in the
// core's own cache.
BENCHMARK(BM_CGIterationLevel)
    ->Args({640, 480})
    ->Args({320, 240})
    ->Args({160, 120})
    ->Args({80, 60})
    ->UseManualTime()
    ->Apply(fiveRepetitions);
BENCHMARK(BM_StreamOnce)->Arg(0)->Arg(2)->Arg(1)->Apply(fiveRepetitions);
BENCHMARK(BM_MemcpySameBytes)->Arg(0)->Arg(2)->Arg(1)->Apply(fiveRepetitions);

}  // namespace

int main(int argc, char** argv) {
  trl::bench::addContext(kWidth, kHeight);
  return trl::bench::runBenchmarks(argc, argv);
}
