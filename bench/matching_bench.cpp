// The matching driver on a synthetic scene (textured background, two objects moving 40 to 80
// pixels) at 640 x 480 and 1024 x 436, on all cores, two and one: its three parts (descriptor
// fields of both images; confidence, energies and mean; the forward and backward searches with
// the consistency check) and the whole driver call. The search counters give the points
// searched forwards and the share of window candidates that pass the energy and colour tests
// (sampled on every eighth point), which sets how much descriptor distance work there is.
#include <benchmark/benchmark.h>

#include <utility>
#include <vector>

#include "gpu/OpticalFlowGPU_conventions.h"
#include "matching/HOGMatch.h"
#include "scene/scene.h"
#include "support/bench_util.h"
#include "view/silence.h"

using namespace trl::device;
using trl::bench::DevicePlanes;

namespace {

// Times three stages of the matcher separately and then its driver as a whole, all on a Problem
// that owns the images and the planes passed between stages. The stages depend on each other
// through that object: the descriptor planes must be filled before the energies, and both, with
// the confidence mean, before the search. Benchmarks of a later stage therefore run the earlier
// ones once, outside the timed loop. Per-point results live apart in Points, and the screening
// counters are worked out from them after timing ends.
constexpr int kChannels = 3, kBins = 15;

// The scene's two images on the device, with the planes of every stage.
struct Problem {
  int width, height;
  DevicePlanes img1, img2, hog1, hog2, conf, energy1, energy2, u, v, weight;
  std::vector<int> xs, ys;
  float meanConf = 0.0f;

  Problem(int w, int h)
      : width(w),
        height(h),
        img1(w, h, kChannels),
        img2(w, h, kChannels),
        hog1(w, h, kBins),
        hog2(w, h, kBins),
        conf(w, h),
        energy1(w, h),
        energy2(w, h),
        u(w, h),
        v(w, h),
        weight(w, h) {
    trl::tools::SceneOptions o;
    o.width = w;
    o.height = h;
    const trl::tools::Scene scene = trl::tools::makeScene(o);
    // Copied element by element because device rows lie pitch floats apart, which may be more than
    // the image width.
    for (int c = 0; c < kChannels; ++c)
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          img1.plane(c)[size_t(y) * img1.pitch() + x] = scene.image1(x, y, c);
          img2.plane(c)[size_t(y) * img2.pitch() + x] = scene.image2(x, y, c);
        }
    // Points lie 4 pixels apart and at least 12 from the border, stored row by row. At 640 x 480,
    // x runs from 12 to 624 (154 values) and y from 12 to 464 (114 values), giving 17556 points.
    // xs and ys are parallel, one entry each per point.
    for (int y = 12; y < h - 12; y += 4)
      for (int x = 12; x < w - 12; x += 4) {
        xs.push_back(x);
        ys.push_back(y);
      }
  }
  // The stages pass this one pitch, in floats, for all planes, so planes of equal width must have
  // equal pitch.
  int pitch() const { return img1.pitch(); }

  void descriptors() {
    gComputeHOG(img1.data(), hog1.data(), kChannels, kBins, height, width, pitch());
    gComputeHOG(img2.data(), hog2.data(), kChannels, kBins, height, width, pitch());
  }
  // Needs descriptors() first, since the energies are read from hog1 and hog2. Confidence is
  // computed for img1 alone.
  void measures() {
    gComputeConfidence(img1.data(), conf.data(), height, width, pitch(), kChannels);
    // Each kernel call has its own launch configuration directly before it, so the two statements
    // must stay together.
    cudaConfigureCall(pixelGrid(width, height), pixelBlock());
    computeEnergy_kernel(hog1.data(), energy1.data(), height, width, pitch(), kBins);
    cudaConfigureCall(pixelGrid(width, height), pixelBlock());
    computeEnergy_kernel(hog2.data(), energy2.data(), height, width, pitch(), kBins);
    // The divisor is the pixel count without row padding, 307200 at 640 x 480.
    meanConf = gCompute2DSum(conf.data(), height, width, pitch()) / float(width * height);
  }
};

// Per-point arrays of the two passes.
struct Points {
  int n;
  // px and py hold the grid points; the f arrays belong to the forward pass and the b arrays to
  // the backward pass.
  int *px, *py, *fx, *fy, *bx, *by;
  float *fBest, *fSecond, *bBest, *bSecond;
  explicit Points(const Problem& p) : n(int(p.xs.size())) {
    for (int** a : {&px, &py, &fx, &fy, &bx, &by})
      cudaMalloc(reinterpret_cast<void**>(a), sizeof(int) * size_t(n));
    for (float** a : {&fBest, &fSecond, &bBest, &bSecond})
      cudaMalloc(reinterpret_cast<void**>(a), sizeof(float) * size_t(n));
    cudaMemcpy(px, p.xs.data(), sizeof(int) * size_t(n), cudaMemcpyHostToDevice);
    cudaMemcpy(py, p.ys.data(), sizeof(int) * size_t(n), cudaMemcpyHostToDevice);
  }
  // The struct owns these raw device pointers, so it is passed by reference; a copy would free
  // them a second time.
  ~Points() {
    for (void* a : {(void*)px, (void*)py, (void*)fx, (void*)fy, (void*)bx, (void*)by, (void*)fBest,
                    (void*)fSecond, (void*)bBest, (void*)bSecond})
      cudaFree(a);
  }
};

// The backward pass swaps the images, descriptors and energies and starts from the fx, fy that the
// forward pass found, so the order of the three kernels is fixed.
void search(Problem& p, Points& a) {
  const size_t bytes = sizeof(int) * size_t(a.n);
  // Clears the coordinates on every call, so that a point a pass leaves unwritten reads as 0, 0
  // and not as an earlier result. The cost arrays are not cleared.
  for (int* arr : {a.fx, a.fy, a.bx, a.by}) cudaMemset(arr, 0, bytes);
  cudaConfigureCall(dim3(unsigned(a.n)), dim3(256), 1024);
  HOGMatch_kernel(p.img1.data(), p.img2.data(), p.hog1.data(), p.hog2.data(), p.conf.data(), 1,
                  p.energy1.data(), p.energy2.data(), p.meanConf, a.fx, a.fy, a.fBest, a.fSecond,
                  a.px, a.py, p.height, p.width, p.pitch());
  cudaConfigureCall(dim3(unsigned(a.n)), dim3(256), 1024);
  HOGMatch_kernel(p.img2.data(), p.img1.data(), p.hog2.data(), p.hog1.data(), p.conf.data(), 0,
                  p.energy2.data(), p.energy1.data(), p.meanConf, a.bx, a.by, a.bBest, a.bSecond,
                  a.fx, a.fy, p.height, p.width, p.pitch());
  // Rounds up to whole blocks of 128 points: 17556 points need 138 blocks, because 137 would cover
  // only 17536.
  cudaConfigureCall(dim3(unsigned((a.n + 127) / 128)), dim3(128));
  consistencyCheck_kernel(a.px, a.py, a.fx, a.fy, a.bx, a.by, a.fBest, a.fSecond, a.n,
                          p.weight.data(), p.u.data(), p.v.data(), p.height, p.width, p.pitch());
}

// Of the window candidates of every eighth searched point: the share that passes the
// screening, and how full the groups of 8 (and of 16) neighbouring candidates are whose
// distances have to be computed because at least one of their candidates passed.
struct ScreenFigures {
  double passShare, laneUse8, laneUse16;
};
// Repeats the screening on the host with the forward pass's inputs; the null pointers fill the
// places of its outputs. Call it after search(), since fBest shows which points were searched.
ScreenFigures screenFigures(const Problem& p, const Points& a) {
  const trl::matching::SearchArgs s{p.img1.data(),
                                    p.img2.data(),
                                    p.hog1.data(),
                                    p.hog2.data(),
                                    p.conf.data(),
                                    1,
                                    p.energy1.data(),
                                    p.energy2.data(),
                                    p.meanConf,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    a.px,
                                    a.py,
                                    p.height,
                                    p.width,
                                    p.pitch()};
  double passed = 0, total = 0, groups = 0, groups16 = 0;
  for (int i = 0; i < a.n; i += 8) {
    if (a.fBest[i] != a.fBest[i]) continue;  // skipped: never written (NaN-filled)
    const int ax = p.xs[size_t(i)], ay = p.ys[size_t(i)];
    const trl::matching::SearchWindow w = trl::matching::searchWindow(ax, ay, p.width, p.height);
    for (int y = w.ymin; y <= w.ymax; ++y) {
      // One bit per group, restarted on each row and counted from xmin. With 32 bits in g, a
      // window row may hold at most 256 candidates.
      unsigned g = 0, g16 = 0;
      for (int x = w.xmin; x <= w.xmax; ++x) {
        total += 1;
        const bool ok =
            !trl::matching::candidateRejected(s, ay * p.pitch() + ax, y * p.pitch() + x);
        passed += ok;
        if (ok) {
          // If offsets 0, 3 and 17 pass, g gets bits 0 and 2 and g16 bits 0 and 1, so two groups
          // each. Three passes then fill 3 / 2 / 8 = 0.1875 of the lanes by eights and 3 / 2 / 16
          // = 0.094 by sixteens.
          g |= 1u << ((x - w.xmin) / 8);
          g16 |= 1u << ((x - w.xmin) / 16);
        }
      }
      groups += __builtin_popcount(g);
      groups16 += __builtin_popcount(g16);
    }
  }
  // No groups means that nothing passed, so groups16 is zero too and the divisions below would be
  // 0 / 0.
  if (total == 0 || groups == 0) return {0, 0, 0};
  return {passed / total, passed / groups / 8, passed / groups16 / 16};
}

// Called after the preparation, so the thread count is set just before the timed loop. For
// argument 0 the counter reports the core count instead.
void configure(benchmark::State& state) {
  trl::bench::setThreads(int(state.range(2)));
  state.counters["threads"] = double(state.range(2) > 0 ? state.range(2) : trl::bench::coreCount());
}

void BM_MatchDescriptors(benchmark::State& state) {
  Problem p(int(state.range(0)), int(state.range(1)));
  configure(state);
  for (auto _ : state) {
    p.descriptors();
    benchmark::ClobberMemory();
  }
}

void BM_MatchConfidenceAndEnergies(benchmark::State& state) {
  Problem p(int(state.range(0)), int(state.range(1)));
  p.descriptors();
  configure(state);
  for (auto _ : state) {
    p.measures();
    benchmark::DoNotOptimize(p.meanConf);
  }
}

void BM_MatchSearch(benchmark::State& state) {
  Problem p(int(state.range(0)), int(state.range(1)));
  p.descriptors();
  p.measures();
  Points a(p);
  configure(state);
  for (auto _ : state) {
    search(p, a);
    benchmark::ClobberMemory();
  }
  int searched = 0;
  // Only NaN differs from itself, so this adds 1 for each point whose cost was written.
  for (int i = 0; i < a.n; ++i) searched += a.fBest[i] == a.fBest[i];
  state.counters["points"] = a.n;
  state.counters["searched"] = searched;
  const ScreenFigures f = screenFigures(p, a);
  state.counters["screenPass"] = f.passShare;
  state.counters["laneUse8"] = f.laneUse8;
  state.counters["laneUse16"] = f.laneUse16;
}

// No stage is run beforehand: the driver receives only the images and the planes u, v and weight.
void BM_CreateAndMatchHOG(benchmark::State& state) {
  Problem p(int(state.range(0)), int(state.range(1)));
  configure(state);
  trl::tools::SilencedOutput quiet(true);  // discards the progress lines
  for (auto _ : state) {
    gCreateAndMatchHOG(p.img1.data(), p.img2.data(), p.u.data(), p.v.data(), p.weight.data(),
                       p.height, p.width, p.pitch(), kChannels);
    benchmark::ClobberMemory();
  }
}

// The argument order must match the range indices: 0 and 1 are the size, 2 the threads. Real time
// is used because the main thread's CPU time would miss work done on other threads.
void sizes(benchmark::internal::Benchmark* b) {
  for (auto [w, h] : {std::pair{640, 480}, std::pair{1024, 436}})
    for (int threads : {0, 2, 1}) b->Args({w, h, threads});
  b->ArgNames({"w", "h", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_MatchDescriptors)->Apply(sizes);
BENCHMARK(BM_MatchConfidenceAndEnergies)->Apply(sizes);
BENCHMARK(BM_MatchSearch)->Apply(sizes);
BENCHMARK(BM_CreateAndMatchHOG)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
  trl::bench::addContext("640x480, 1024x436 (synthetic scene, two objects)");
  return trl::bench::runBenchmarks(argc, argv);
}
