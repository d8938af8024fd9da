// The descriptor search: its CPU path against the plain blocks bit for bit, the tie rule, the
// rejections, skipped points, window clipping and launch shape; the consistency check and its
// weights.
#include "matching/HOGMatch_search.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <vector>

#include "device/parallel.h"
#include "scene/scene.h"
#include "support/stop_at_question.h"
#include "tests/matching/search_fixture.h"

using namespace trl::device;
using trl::matching::kNoMatchDistance;
using trl::test::DeviceArray;
using trl::test::GpuPlane;
using trl::test::PassResults;
using trl::test::runSearch;
using trl::test::SearchPath;
using trl::test::SearchPlanes;

namespace {

void fillUniform(GpuPlane& plane, int width, int rows, std::mt19937& rng, float lo, float hi) {
  std::uniform_real_distribution<float> dist(lo, hi);
  for (int r = 0; r < rows; ++r)
    for (int x = 0; x < width; ++x) plane.at(x, r) = dist(rng);
}

// The driver's grid: 12, 16, ... while < size - 12.
void gridPoints(int width, int height, std::vector<int>& xs, std::vector<int>& ys) {
  for (int y = 12; y < height - 12; y += 4)
    for (int x = 12; x < width - 12; x += 4) {
      xs.push_back(x);
      ys.push_back(y);
    }
}

enum class Fields {
  scene,
  randomPartlyRejected,
  periodicTies,
  constant,
  nonFinite,
  uniformShift,
  negativeBins
};

struct FieldCase {
  const char* name;
  Fields fields;
  int width, height;
};

// Builds the planes of one case: descriptors of a synthetic scene, or random fields where
// about half the candidates fail the colour or energy test, or fields that repeat with short
// periods so that many candidates tie exactly, or constant images (every distance 0), or the
// random fields with scattered descriptor values that make a distance NaN or overflow to
// infinity part-way through its sum, or fields where the CPU path's lower bound is as tight
// as it gets, or random fields with negative bins (where it does not apply).
void buildFields(SearchPlanes& s, Fields fields) {
  std::mt19937 rng(17);
  const int w = s.width, h = s.height, bins = trl::matching::kDescriptorBins;
  switch (fields) {
    case Fields::scene: {
      trl::tools::SceneOptions o;
      o.width = w;
      o.height = h;
      o.seed = 3;
      o.objectCount = 1;
      const trl::tools::Scene scene = trl::tools::makeScene(o);
      s.uploadImages(scene.image1, scene.image2);
      s.computeMeasures();
      return;
    }
    case Fields::randomPartlyRejected: {
      fillUniform(s.img1, w, 3 * h, rng, 100.0f, 120.0f);
      fillUniform(s.img2, w, 3 * h, rng, 100.0f, 120.0f);
      fillUniform(s.hog1, w, bins * h, rng, 0.0f, 1.0f);
      fillUniform(s.hog2, w, bins * h, rng, 0.0f, 1.0f);
      // Energies of the second image vary by a factor of 0.3 to 3 across the image.
      for (int b = 0; b < bins; ++b)
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) s.bin(s.hog2, x, y, b) *= 0.3f + 2.7f * float(x % 23) / 22;
      break;
    }
    case Fields::periodicTies:
      for (int c = 0; c < 3; ++c)
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) {
            s.image(s.img1, x, y, c) = s.image(s.img2, x, y, c) = 50.0f + float((x + 2 * y) % 3);
          }
      for (int b = 0; b < bins; ++b)
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) {
            const float v = float((x % 5) * 3 + (y % 3) + b) * 0.25f;
            s.bin(s.hog1, x, y, b) = s.bin(s.hog2, x, y, b) = v;
          }
      break;
    case Fields::nonFinite: {
      buildFields(s, Fields::randomPartlyRejected);
      // Set after the energies, so that the candidates that read them still pass the tests.
      for (int b = 0; b < bins; ++b)
        for (int y = 0; y < h; ++y)
          for (int x = (y * 7 + b) % 41; x < w; x += 41)
            s.bin(s.hog2, x, y, b) = (x + y) % 2 == 0 ? NAN : 3.0e38f;
      s.fillConfidence(1.0f);
      return;
    }
    case Fields::uniformShift:
      // Every bin of a pixel of the second image is the first's plus one shift per pixel, so
      // that each group of bins differs uniformly and the CPU path's bin-group lower bound
      // equals the distance up to rounding; few shifts, so that many distances tie exactly.
      for (int r = 0; r < 3 * h; ++r)
        for (int x = 0; x < w; ++x) s.img1.at(x, r) = s.img2.at(x, r) = 60.0f;
      for (int b = 0; b < bins; ++b)
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) {
            const float shift = 0.25f * float((x / 3 + y / 2) % 3);
            s.bin(s.hog1, x, y, b) = 2.0f + 0.5f * float(b % 4);
            s.bin(s.hog2, x, y, b) = s.bin(s.hog1, x, y, b) + shift;
          }
      break;
    case Fields::negativeBins:
      // Negative bins (which the lower bound does not cover) in both fields.
      buildFields(s, Fields::randomPartlyRejected);
      for (int b = 0; b < bins; b += 4)
        for (int y = 0; y < h; ++y)
          for (int x = (y * 3 + b) % 17; x < w; x += 17) {
            s.bin(s.hog1, x, y, b) = -s.bin(s.hog1, x, y, b);
            s.bin(s.hog2, x, y, b) = -s.bin(s.hog2, x, y, b);
          }
      s.computeEnergies();
      return;
    case Fields::constant:
      for (int r = 0; r < 3 * h; ++r)
        for (int x = 0; x < w; ++x) s.img1.at(x, r) = s.img2.at(x, r) = 80.0f;
      for (int r = 0; r < bins * h; ++r)
        for (int x = 0; x < w; ++x) s.hog1.at(x, r) = s.hog2.at(x, r) = 0.0f;
      break;
  }
  s.computeEnergies();
  s.fillConfidence(1.0f);
}

void PrintTo(const FieldCase& c, std::ostream* os) {
  *os << c.name;
}

class FastSearch : public ::testing::TestWithParam<FieldCase> {};

// Forward pass from the grid and backward pass from its matches, as the driver runs them:
// the CPU path, the plain blocks and the kernel agree to the bit, and the CPU path gives the
// same bits on one thread as on several.
TEST_P(FastSearch, MatchesPlainBlocksBitForBit) {
  const FieldCase& fc = GetParam();
  SearchPlanes s(fc.width, fc.height);
  buildFields(s, fc.fields);
  std::vector<int> xs, ys;
  gridPoints(fc.width, fc.height, xs, ys);
  const int n = int(xs.size());
  DeviceArray<int> px(xs), py(ys);
  const float meanConf =
      gCompute2DSum(s.conf.data(), s.height, s.width, s.pitch()) / float(s.width * s.height);

  PassResults plain(n), fast(n), kernel(n), oneThread(n);
  runSearch(s, SearchPath::plain, false, 1, meanConf, px, py, n, plain);
  runSearch(s, SearchPath::fast, false, 1, meanConf, px, py, n, fast);
  runSearch(s, SearchPath::kernel, false, 1, meanConf, px, py, n, kernel);
  const int threads = trl::device::threadCount();
  trl::device::setThreadCount(1);
  runSearch(s, SearchPath::fast, false, 1, meanConf, px, py, n, oneThread);
  trl::device::setThreadCount(threads);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_TRUE(fast.sameBits(plain, n));
  EXPECT_TRUE(kernel.sameBits(plain, n));
  EXPECT_TRUE(oneThread.sameBits(plain, n));

  int searched = 0;
  for (int i = 0; i < n; ++i) searched += plain.x[i] != PassResults::kUnwrittenIndex;
  EXPECT_GT(searched, n / 4) << "too few points searched to compare anything";

  // Backward from the forward matches; skipped points carry 0 and are skipped again.
  DeviceArray<int> bx(n, 0), by(n, 0);
  for (int i = 0; i < n; ++i)
    if (plain.x[i] != PassResults::kUnwrittenIndex) {
      bx[i] = plain.x[i];
      by[i] = plain.y[i];
    }
  PassResults plainBack(n), fastBack(n);
  runSearch(s, SearchPath::plain, true, 0, meanConf, bx, by, n, plainBack);
  runSearch(s, SearchPath::fast, true, 0, meanConf, bx, by, n, fastBack);
  EXPECT_TRUE(fastBack.sameBits(plainBack, n));

  // The CPU path seeds its bound with displacements its thread found last (here the backward
  // ones, about the forward ones negated): wrong guesses cost time, never a bit.
  PassResults fastAgain(n);
  runSearch(s, SearchPath::fast, false, 1, meanConf, px, py, n, fastAgain);
  EXPECT_TRUE(fastAgain.sameBits(plain, n));
}

INSTANTIATE_TEST_SUITE_P(
    Fields, FastSearch,
    ::testing::Values(FieldCase{"scene", Fields::scene, 100, 80},
                      // 190 columns: central points see the full 161-column window.
                      FieldCase{"random", Fields::randomPartlyRejected, 190, 60},
                      FieldCase{"ties", Fields::periodicTies, 121, 47},
                      FieldCase{"constant", Fields::constant, 64, 41},
                      FieldCase{"nonFinite", Fields::nonFinite, 190, 60},
                      FieldCase{"uniformShift", Fields::uniformShift, 190, 60},
                      FieldCase{"negativeBins", Fields::negativeBins, 150, 50}),
    [](const auto& info) { return std::string(info.param.name); });

// A stop requested while the search runs ends it before its next tile: on one thread, where
// the tiles come in order, the search asks once per tile and stops exactly at the question
// that was answered yes. (Ctrl-C once took 10 s to reach a 1282 x 1110 call from here.)
TEST(HOGMatchSearch, AStopEndsTheSearchBeforeItsNextTile) {
  const ScopedThreadCount one(1);
  SearchPlanes s(190, 60);
  buildFields(s, Fields::randomPartlyRejected);
  std::vector<int> xs, ys;
  gridPoints(s.width, s.height, xs, ys);
  const int n = int(xs.size());
  DeviceArray<int> px(xs), py(ys);
  PassResults whole(n), stopped(n);
  StopAtQuestion never(0);
  {
    const ScopedWorkContext stops(never);
    runSearch(s, SearchPath::fast, false, 0, 1.0f, px, py, n, whole);
  }
  const long tiles = never.asked.load();
  ASSERT_GE(tiles, 8);
  StopAtQuestion half(tiles / 2);
  const ScopedWorkContext stops(half);
  EXPECT_THROW(runSearch(s, SearchPath::fast, false, 0, 1.0f, px, py, n, stopped), Stopped);
  EXPECT_EQ(half.asked.load(), tiles / 2);
  int searchedWhole = 0, searchedStopped = 0;  // the tiles after the stop were not searched
  for (int i = 0; i < n; ++i) {
    searchedWhole += whole.x[i] != PassResults::kUnwrittenIndex;
    searchedStopped += stopped.x[i] != PassResults::kUnwrittenIndex;
  }
  EXPECT_LT(searchedStopped, searchedWhole);
}

// Without exact ties the single-column variant finds the same matches and distances.
TEST(HOGMatchSearch, SingleColumnVariantAgreesWhereNoDistancesTie) {
  SearchPlanes s(190, 60);
  buildFields(s, Fields::randomPartlyRejected);
  std::vector<int> xs, ys;
  gridPoints(s.width, s.height, xs, ys);
  const int n = int(xs.size());
  DeviceArray<int> px(xs), py(ys);
  PassResults plain(n), variant(n);
  runSearch(s, SearchPath::plain, false, 0, 0.0f, px, py, n, plain);
  runSearch(s, SearchPath::kernelNew, false, 0, 0.0f, px, py, n, variant);
  EXPECT_TRUE(variant.sameBits(plain, n));
}

// One point of a problem with random descriptors (all energies within a factor of two) and
// equal colours, so every candidate passes both tests unless a case says otherwise.
struct OnePoint {
  SearchPlanes s;
  int ax, ay;
  DeviceArray<int> px, py;
  std::mt19937 rng{5};

  OnePoint(int w, int h, int x, int y) : s(w, h), ax(x), ay(y), px(1, x), py(1, y) {
    for (int r = 0; r < 3 * h; ++r)
      for (int c = 0; c < w; ++c) s.img1.at(c, r) = s.img2.at(c, r) = 60.0f;
    fillUniform(s.hog1, w, trl::matching::kDescriptorBins * h, rng, 0.5f, 1.0f);
    fillUniform(s.hog2, w, trl::matching::kDescriptorBins * h, rng, 0.5f, 1.0f);
    s.fillConfidence(1.0f);
  }
  // Gives the candidate at (x, y) exactly the point's descriptor.
  void copyDescriptorTo(int x, int y) {
    for (int b = 0; b < trl::matching::kDescriptorBins; ++b)
      for (int j = -4; j <= 4; j += 4)
        for (int i = -4; i <= 4; i += 4)
          s.bin(s.hog2, x + i, y + j, b) = s.bin(s.hog1, ax + i, ay + j, b);
  }
  PassResults run(SearchPath path, int useConf = 0, float meanConf = 0.0f) {
    s.computeEnergies();
    PassResults out(1);
    runSearch(s, path, false, useConf, meanConf, px, py, 1, out);
    return out;
  }
};

TEST(HOGMatchSearch, EqualSmallestDistancesKeepTheFirstInRowMajorOrder) {
  // Two exact copies of the point's descriptor: the one in the earlier row wins although its
  // column is later; the single-column variant keeps the lower thread, i.e. the earlier column.
  OnePoint p(200, 200, 100, 100);
  p.copyDescriptorTo(110, 90);
  p.copyDescriptorTo(95, 140);
  for (SearchPath path : {SearchPath::plain, SearchPath::fast}) {
    const PassResults r = p.run(path);
    EXPECT_EQ(r.x[0], 110);
    EXPECT_EQ(r.y[0], 90);
    EXPECT_EQ(r.best[0], 0.0f);
    EXPECT_EQ(r.second[0], 0.0f);  // the other copy
  }
  const PassResults n = p.run(SearchPath::kernelNew);
  EXPECT_EQ(n.x[0], 95);
  EXPECT_EQ(n.y[0], 140);
  EXPECT_EQ(n.second[0], 0.0f);

  // Constant images: every candidate ties at 0 and the window's first corner wins.
  SearchPlanes flat(64, 41);
  buildFields(flat, Fields::constant);
  DeviceArray<int> px(1, 40), py(1, 20);
  PassResults r(1);
  runSearch(flat, SearchPath::fast, false, 1, 0.0f, px, py, 1, r);
  EXPECT_EQ(r.x[0], 12);
  EXPECT_EQ(r.y[0], 12);
}

struct EdgeCase {
  const char* name;
  void (*prepare)(OnePoint&);
  int x, y;            // expected match
  float best, second;  // NaN: any value (checked against the plain blocks only)
};

const float kAny = std::nanf("");

const EdgeCase kEdgeCases[] = {
    {"all rejected by energy",
     [](OnePoint& p) {
       for (int r = 0; r < trl::matching::kDescriptorBins * p.s.height; ++r)
         for (int x = 0; x < p.s.width; ++x) p.s.hog2.at(x, r) *= 3.0f;
     },
     0, 0, kNoMatchDistance, kNoMatchDistance},
    {"all rejected by colour",
     [](OnePoint& p) {
       for (int y = 0; y < p.s.height; ++y)
         for (int x = 0; x < p.s.width; ++x) p.s.image(p.s.img2, x, y, 1) = 78.0f;  // 18^2 > 300
     },
     0, 0, kNoMatchDistance, kNoMatchDistance},
    {"one valid candidate",
     [](OnePoint& p) {
       for (int y = 0; y < p.s.height; ++y)
         for (int x = 0; x < p.s.width; ++x) p.s.image(p.s.img2, x, y, 0) = 78.0f;
       p.s.image(p.s.img2, 57, 71, 0) = 60.0f + 17.0f;  // 17^2 = 289 passes
     },
     57, 71, kAny, kNoMatchDistance},
    {"unique copy at the window's last column",
     [](OnePoint& p) { p.copyDescriptorTo(p.ax + 80, p.ay); }, 180, 100, 0.0f, kAny},
};

TEST(HOGMatchSearch, RejectionsAndSingleCandidates) {
  for (const EdgeCase& e : kEdgeCases) {
    SCOPED_TRACE(e.name);
    OnePoint p(200, 200, 100, 100);
    e.prepare(p);
    const PassResults plain = p.run(SearchPath::plain), fast = p.run(SearchPath::fast);
    EXPECT_TRUE(fast.sameBits(plain, 1));
    EXPECT_EQ(fast.x[0], e.x);
    EXPECT_EQ(fast.y[0], e.y);
    if (!std::isnan(e.best)) {
      EXPECT_EQ(fast.best[0], e.best);
    }
    if (!std::isnan(e.second)) {
      EXPECT_EQ(fast.second[0], e.second);
    }
  }
}

TEST(HOGMatchSearch, CandidatesOutsideTheClippedWindowAreNotSeen) {
  OnePoint p(200, 200, 100, 100);
  p.copyDescriptorTo(181, 100);  // one column past +80
  const PassResults r = p.run(SearchPath::fast);
  EXPECT_NE(r.x[0], 181);
  EXPECT_GT(r.best[0], 0.0f);

  // Near the border the window starts at 12: a copy at (12, 12) is found from (20, 16), one at
  // (11, 16) is not.
  OnePoint q(60, 60, 20, 16);
  q.copyDescriptorTo(12, 12);
  PassResults found = q.run(SearchPath::fast);
  EXPECT_EQ(found.x[0], 12);
  EXPECT_EQ(found.y[0], 12);
  OnePoint q2(60, 60, 20, 16);
  q2.copyDescriptorTo(11, 16);
  EXPECT_GT(q2.run(SearchPath::fast).best[0], 0.0f);
}

TEST(HOGMatchSearch, TwentyFiveByTwentyFiveHasOnlyItsOwnCandidate) {
  OnePoint p(25, 25, 12, 12);
  p.s.hog2.upload(p.s.hog1.download());  // identical images
  for (SearchPath path : {SearchPath::plain, SearchPath::fast}) {
    const PassResults r = p.run(path);
    EXPECT_EQ(r.x[0], 12);
    EXPECT_EQ(r.y[0], 12);
    EXPECT_EQ(r.best[0], 0.0f);
    EXPECT_EQ(r.second[0], kNoMatchDistance);
  }
}

TEST(HOGMatchSearch, SkippedPointsWriteNothing) {
  struct Skip {
    const char* name;
    int x, y, useConf;
    float conf, meanConf;
    bool newKernelSearches;  // the variant compares the untruncated confidence
  };
  const Skip cases[] = {
      {"confidence 7.9 truncates to 7 < 63.2 / 8", 100, 100, 1, 7.9f, 63.2f, true},
      {"confidence below 1 with a positive mean", 100, 100, 1, 0.9f, 0.5f, true},
      {"x of 0 marks no point", 0, 100, 0, 1.0f, 0.0f, false},
      {"y of 0 marks no point", 100, 0, 0, 1.0f, 0.0f, false},
  };
  for (const Skip& c : cases) {
    SCOPED_TRACE(c.name);
    OnePoint p(200, 200, c.x, c.y);
    p.s.fillConfidence(c.conf);
    for (SearchPath path : {SearchPath::plain, SearchPath::fast, SearchPath::kernelNew}) {
      const PassResults r = p.run(path, c.useConf, c.meanConf);
      const bool searched = path == SearchPath::kernelNew && c.newKernelSearches;
      EXPECT_EQ(r.x[0] != PassResults::kUnwrittenIndex, searched);
      EXPECT_EQ(r.best[0] != PassResults::kUnwrittenDistance, searched);
    }
  }
  // A NaN mean confidence compares false: nothing is skipped.
  OnePoint p(200, 200, 100, 100);
  EXPECT_NE(p.run(SearchPath::fast, 1, std::nanf("")).x[0], PassResults::kUnwrittenIndex);
}

TEST(HOGMatchSearch, RefusesABlockOtherThan256Threads) {
  OnePoint p(64, 64, 30, 30);
  p.s.computeEnergies();
  PassResults r(1);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  cudaConfigureCall(dim3(1), dim3(128), 1024);
  HOGMatch_kernel(p.s.img1.data(), p.s.img2.data(), p.s.hog1.data(), p.s.hog2.data(),
                  p.s.conf.data(), 0, p.s.energy1.data(), p.s.energy2.data(), 0.0f, r.x.data(),
                  r.y.data(), r.best.data(), r.second.data(), p.px.data(), p.py.data(), 64, 64,
                  p.s.pitch());
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  EXPECT_EQ(r.x[0], PassResults::kUnwrittenIndex);
}

struct CheckCase {
  const char* name;
  int bwdDx, bwdDy;  // backward match relative to the point
  float best, second;
  bool accepted;
  float weight;
};

TEST(ConsistencyCheck, AcceptsWithinOnePixelAndWeighsDistinctiveness) {
  const CheckCase cases[] = {
      {"returns exactly", 0, 0, 100.0f, 150.0f, true, 0.5f},  // 50 / 100.000001 in float
      {"one off on both axes", 1, -1, 100.0f, 150.0f, true, 0.5f},
      {"one off the other way", -1, 1, 100.0f, 150.0f, true, 0.5f},
      {"two off in x", 2, 0, 100.0f, 150.0f, false, 0.0f},
      {"two off in y", 0, -2, 100.0f, 150.0f, false, 0.0f},
      {"no runner-up", 0, 0, 40.0f, kNoMatchDistance, true, 1.0f},
      {"no match at all", 0, 0, kNoMatchDistance, kNoMatchDistance, true, 0.0f},
      {"exact tie", 0, 0, 7.0f, 7.0f, true, 0.0f},
      {"perfect match", 0, 0, 0.0f, 3.0f, true, float(3.0 / 1e-6)},
  };
  const int n = int(std::size(cases)), w = 50, h = 20;
  std::vector<int> x0(n), y0(n), fx(n), fy(n), bx(n), by(n);
  std::vector<float> best(n), second(n);
  for (int i = 0; i < n; ++i) {
    x0[i] = 4 + 4 * i;
    y0[i] = 8;
    fx[i] = x0[i] + 30;  // the forward match; its displacement lands in the field
    fy[i] = y0[i] - 5;
    bx[i] = x0[i] + cases[i].bwdDx;
    by[i] = y0[i] + cases[i].bwdDy;
    best[i] = cases[i].best;
    second[i] = cases[i].second;
  }
  DeviceArray<int> dx0(x0), dy0(y0), dfx(fx), dfy(fy), dbx(bx), dby(by);
  DeviceArray<float> dbest(best), dsecond(second);
  GpuPlane weight(w, h), mu(w, h), mv(w, h);
  for (GpuPlane* p : {&weight, &mu, &mv}) p->upload(std::vector<float>(size_t(w) * h, 0.0f));
  ASSERT_EQ(cudaConfigureCall(dim3((n + 127) / 128), dim3(128)), cudaSuccess);
  consistencyCheck_kernel(dx0.data(), dy0.data(), dfx.data(), dfy.data(), dbx.data(), dby.data(),
                          dbest.data(), dsecond.data(), n, weight.data(), mu.data(), mv.data(), h,
                          w, weight.pitch());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  int written = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) written += weight.at(x, y) != 0.0f || mu.at(x, y) != 0.0f;
  int expected = 0;
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(cases[i].name);
    const CheckCase& c = cases[i];
    EXPECT_EQ(weight.at(x0[i], y0[i]), c.weight);
    EXPECT_EQ(mu.at(x0[i], y0[i]), c.accepted ? 30.0f : 0.0f);
    EXPECT_EQ(mv.at(x0[i], y0[i]), c.accepted ? -5.0f : 0.0f);
    expected += c.accepted;
  }
  EXPECT_EQ(written, expected);
  EXPECT_TRUE(weight.paddingUntouched() && mu.paddingUntouched() && mv.paddingUntouched());
}

}  // namespace
