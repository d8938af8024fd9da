// The coarse-to-fine solver: the level arithmetic, what a solve prints and delivers at the
// sizes where levels repeat, known-truth flows with and without matches, thread-count
// independence, the host entries and the flow energy.
#include "gpu/OpticalFlowGPU_coarsetofine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "device/parallel.h"
#include "flow_solve_fixture.h"
#include "gpu/OpticalFlowGPU_conventions.h"
#include "gpu/OpticalFlowGPU_objective.h"
#include "support/device_failure.h"
#include "support/stop_at_question.h"
#include "system_fixtures.h"

using namespace trl::test;
using trl::gpu::PyramidLevel;
using trl::gpu::PyramidPlan;
using trl::tools::Scene;

namespace {

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

std::vector<int> skippedLevels(const PyramidPlan& plan) {
  std::vector<int> skipped;
  for (const PyramidLevel& level : plan.levels)
    if (level.skipped) skipped.push_back(level.level);
  return skipped;
}

struct PlanCase {
  int width, height;
  int scales;
  int coarsestWidth, coarsestHeight;  // the first level processed
  std::vector<int> skipped;
  bool singleLevel;
};

TEST(PyramidPlan, LevelArithmetic) {
  const PlanCase cases[] = {
      {640, 480, 67, 21, 16, {}, false},
      {1024, 436, 65, 37, 16, {}, false},
      {20, 20, 5, 16, 16, {1}, false},  // 19 x 19 repeats the size of L = 2
      {20, 16, 1, 19, 16, {}, false},
      {40, 15, 0, 40, 15, {}, false},  // the finest level is the first one
      // The finest level repeats the size of L = 1, which is the full size: the passes follow.
      {19, 17, 2, 18, 16, {0}, false},
      // Every level would repeat its coarser size: solved at its own size alone.
      {12, 10, 0, 12, 10, {}, true},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    const PyramidPlan plan = trl::gpu::pyramidPlan(c.height, c.width, 0.95f);
    EXPECT_EQ(plan.scales, c.scales);
    EXPECT_EQ(plan.singleLevel, c.singleLevel);
    ASSERT_EQ(plan.levels.size(), size_t(c.scales + 6));
    EXPECT_EQ(plan.levels.front().level, c.scales);
    EXPECT_EQ(plan.levels.back().level, -5);
    EXPECT_EQ(skippedLevels(plan), c.skipped);
    EXPECT_EQ(plan.levels.front().width, c.coarsestWidth);
    EXPECT_EQ(plan.levels.front().height, c.coarsestHeight);
    // The finest level and the five passes are at full size, as is the last level solved
    // before the passes.
    const PyramidLevel* lastSolved = nullptr;
    for (const PyramidLevel& level : plan.levels) {
      if (level.level == -1) {
        ASSERT_NE(lastSolved, nullptr);
        EXPECT_EQ(lastSolved->width, c.width);
        EXPECT_EQ(lastSolved->height, c.height);
      }
      if (!level.skipped) lastSolved = &level;
    }
    for (const PyramidLevel& level : plan.levels)
      if (level.level <= 0) {
        EXPECT_EQ(level.width, c.width);
        EXPECT_EQ(level.height, c.height);
      }
  }
  const PyramidPlan vga = trl::gpu::pyramidPlan(480, 640, 0.95f);
  EXPECT_EQ(vga.levels[1].width, 22);
  EXPECT_EQ(vga.levels[1].height, 17);
  EXPECT_EQ(vga.levels.front().coarserWidth, vga.levels.front().width - 1);
  // A factor near 1 repeats many small sizes.
  EXPECT_GT(skippedLevels(trl::gpu::pyramidPlan(480, 640, 0.99f)).size(), 10u);
}

// Inputs, outputs and lines of one solve at a size whose levels repeat.
struct SmallCase {
  int width, height;
  int scales;
  int skippedLines;
};

TEST(CoarseToFine, SmallImagesPrintTheirLevelsAndDeliverAFullSizeFlow) {
  const SmallCase cases[] = {
      {20, 20, 5, 1}, {20, 16, 1, 0}, {40, 15, 0, 0}, {19, 17, 2, 1}, {12, 10, 0, 0}};
  for (const SmallCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    const Scene s = trl::tools::makeTranslationScene(c.width, c.height, 0.5, -0.3, 2);
    DeviceScene d(s);
    const std::vector<float> image1 = d.image1->download(), weight = d.matchWeight->download();
    const size_t liveBefore = trl::device::liveAllocationCount();
    const SolvedFlow f = solveScene(d);
    // Only the two delivered planes outlive the call, and solveScene released them.
    EXPECT_EQ(trl::device::liveAllocationCount(), liveBefore);
    EXPECT_EQ(f.output.rfind("# scales = " + std::to_string(c.scales) + " \n", 0), 0u);
    EXPECT_EQ(countOf(f.output, "Increase eta or increase minimum dimension\n"), c.skippedLines);
    const char* timings[] = {
        "Solver time = ", "MakeMatrix time = ", "Interp time = ", "downsampling time = "};
    size_t at = 0;
    for (const char* line : timings) {
      const size_t next = f.output.find(line, at);
      ASSERT_NE(next, std::string::npos) << line;
      at = next;
    }
    // Known truth: a sub-pixel translation, found everywhere to a few hundredths.
    EXPECT_LT(endpointError(f.u, f.v, s.flow), 0.05);
    EXPECT_TRUE(sameBits(d.image1->download(), image1));
    EXPECT_TRUE(sameBits(d.matchWeight->download(), weight));
  }
}

// What the level loop hands to each fixed-point step, recorded through the observer.
struct StepRecord {
  int level, width, height, pitch, inner;
  float gamma;
  bool zeroFlow, maskAllOnes, noMatches;
  float matchUWhereMatched;  // matchU at a pixel with a positive level weight (NaN if none)
};

void recordStep(const trl::gpu::LevelStep& s, void* context) {
  StepRecord r{s.level, s.width, s.height, s.pitch, s.innerIterations,
               s.gamma, true,    true,     true,    std::numeric_limits<float>::quiet_NaN()};
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x) {
      const size_t i = size_t(y) * s.pitch + x;
      r.zeroFlow = r.zeroFlow && s.u[i] == 0.0f && s.v[i] == 0.0f;
      r.maskAllOnes = r.maskAllOnes && s.mask[i] == 1.0f;
      if (s.matchWeight[i] > 0.0f) {
        r.noMatches = false;
        r.matchUWhereMatched = s.matchU[i];
      }
    }
  static_cast<std::vector<StepRecord>*>(context)->push_back(r);
}

TEST(CoarseToFine, LevelStepsFollowThePyramid) {
  for (auto [w, h] : {std::pair{20, 20}, std::pair{40, 15}, std::pair{19, 17}, std::pair{12, 10}}) {
    SCOPED_TRACE(testing::Message() << w << " x " << h);
    const Scene s = trl::tools::makeTranslationScene(w, h, 0.5, -0.3, 2);
    DeviceScene d(s);
    // Matches of (2, 0) at a few pixels.
    std::vector<float> mu(size_t(w) * h, 0.0f), mw = mu;
    for (size_t i = 3; i < mu.size(); i += 7) {
      mu[i] = 2.0f;
      mw[i] = 0.5f;
    }
    d.matchU->upload(mu);
    d.matchWeight->upload(mw);
    std::vector<StepRecord> steps;
    trl::gpu::LevelHooks hooks;
    hooks.observer = recordStep;
    hooks.observerContext = &steps;
    solveScene(d, kEta, 0.0f, kOuter, kInner, hooks);

    const PyramidPlan plan = trl::gpu::pyramidPlan(h, w, kEta);
    std::vector<PyramidLevel> solved;
    for (const PyramidLevel& level : plan.levels)
      if (!level.skipped) solved.push_back(level);
    ASSERT_EQ(steps.size(), solved.size());
    for (size_t k = 0; k < steps.size(); ++k) {
      const StepRecord& r = steps[k];
      SCOPED_TRACE(testing::Message() << "L = " << r.level);
      const int Lc = std::max(r.level, 0);
      EXPECT_EQ(r.level, solved[k].level);
      EXPECT_EQ(r.width, solved[k].width);
      EXPECT_EQ(r.height, solved[k].height);
      if (r.level <= 0) {
        EXPECT_EQ(r.pitch, d.pitch());
      }
      EXPECT_EQ(r.gamma, kGamma * std::pow(kEta, float(Lc)));
      EXPECT_EQ(r.inner, r.level < 0 ? 2 * kInner : kInner);
      // Only the first step starts from zero flow without a warp.
      EXPECT_EQ(r.zeroFlow, k == 0);
      if (k == 0) {
        EXPECT_TRUE(r.maskAllOnes);
      }
      // The refinement passes run without the match term; before them the matches are in
      // the level's pixels.
      EXPECT_EQ(r.noMatches, r.level < 0);
      if (r.level >= 0) {
        EXPECT_NEAR(r.matchUWhereMatched, 2.0f * std::pow(kEta, float(Lc)), 1e-5f);
      }
    }
  }
}

// Where each step of a solve began, in stop questions asked so far.
struct StepStart {
  const StopAtQuestion* token;
  std::vector<std::pair<int, long>> levels;  // (L, questions asked before the step)
};

void recordStepStart(const trl::gpu::LevelStep& s, void* context) {
  auto* start = static_cast<StepStart*>(context);
  start->levels.emplace_back(s.level, start->token->asked.load());
}

// A stop requested inside the last full-size pass (the longest loops of the solve) ends the
// solve before the next chunk of the loop it is in, releasing every buffer: on one thread the
// questions come in a fixed order, so a first solve tells which fall in that pass.
TEST(CoarseToFine, AStopInsideTheFinalPassEndsItBeforeTheNextChunk) {
  const trl::device::ScopedThreadCount one(1);
  DeviceScene d(trl::tools::makeTranslationScene(160, 120, 0.5, -0.3, 2));
  StopAtQuestion never(0);
  StepStart whole{&never, {}};
  {
    const trl::device::ScopedWorkContext stops(never);
    solveScene(d, kEta, 0.0f, 1, 2, {nullptr, nullptr, recordStepStart, &whole}, false);
  }
  ASSERT_FALSE(whole.levels.empty());
  ASSERT_EQ(whole.levels.back().first, -5);
  const long passBegins = whole.levels.back().second, solveEnds = never.asked.load();
  ASSERT_GE(solveEnds - passBegins, 4);

  const long stopAt = (passBegins + solveEnds) / 2;
  StopAtQuestion token(stopAt);
  StepStart stopped{&token, {}};
  const size_t liveBefore = trl::device::liveAllocationCount();
  {
    const trl::device::ScopedWorkContext stops(token);
    float *u = nullptr, *v = nullptr;
    EXPECT_THROW(trl::gpu::variationalFlowOnDevice(
                     d.image1->data(), d.image2->data(), &u, &v, d.matchU->data(), d.matchV->data(),
                     d.matchWeight->data(), 1, d.height, d.width, d.pitch(), 3, 0.0f, kAlpha, kBeta,
                     kGamma, kEta, 1, 2, 1, {nullptr, nullptr, recordStepStart, &stopped}),
                 trl::device::Stopped);
  }
  EXPECT_EQ(token.asked.load(), stopAt);
  EXPECT_EQ(stopped.levels, whole.levels);  // it stopped in the last pass
  EXPECT_EQ(trl::device::liveAllocationCount(), liveBefore);
}

bool countGateCall(int, int, void* context) {
  ++*static_cast<int*>(context);
  return false;
}

// The two directions of a call solve side by side: each solve's observer and gate see that
// solve's levels and no other's (they were once process-wide).
TEST(CoarseToFine, HooksBelongToTheirOwnSolve) {
  struct Solve {
    int width, height;
    std::vector<StepRecord> steps;
    int gateCalls = 0;
  };
  Solve solves[2] = {{20, 20, {}, 0}, {40, 15, {}, 0}};
  auto run = [](Solve& s) {
    DeviceScene d(trl::tools::makeTranslationScene(s.width, s.height, 0.5, -0.3, 2));
    const trl::gpu::LevelHooks hooks{countGateCall, &s.gateCalls, recordStep, &s.steps};
    solveScene(d, kEta, 0.0f, 1, 2, hooks, false);
  };
  const trl::device::ScopedThreadCount threads(4);
  trl::device::parallelInvoke([&] { run(solves[0]); }, [&] { run(solves[1]); });
  for (const Solve& s : solves) {
    SCOPED_TRACE(testing::Message() << s.width << " x " << s.height);
    const PyramidPlan plan = trl::gpu::pyramidPlan(s.height, s.width, kEta);
    EXPECT_EQ(s.gateCalls, int(plan.levels.size()));
    std::vector<PyramidLevel> solved;
    for (const PyramidLevel& level : plan.levels)
      if (!level.skipped) solved.push_back(level);
    ASSERT_EQ(s.steps.size(), solved.size());
    for (size_t k = 0; k < solved.size(); ++k) {
      EXPECT_EQ(s.steps[k].width, solved[k].width);
      EXPECT_EQ(s.steps[k].height, solved[k].height);
    }
  }
}

TEST(CoarseToFine, SigmaOnlyPrintsANotice) {
  const Scene s = trl::tools::makeTranslationScene(40, 30, 0.5, -0.3, 2);
  DeviceScene d(s);
  const SolvedFlow plain = solveScene(d);
  const SolvedFlow smoothed = solveScene(d, kEta, 0.5f);
  EXPECT_EQ(countOf(plain.output, "Filters not yet implemented\n"), 0);
  EXPECT_EQ(countOf(smoothed.output, "Filters not yet implemented\n"), 1);
  EXPECT_TRUE(sameBits(plain.u, smoothed.u));
  EXPECT_TRUE(sameBits(plain.v, smoothed.v));
}

// Known truth without matches: a smooth rotation, zoom and shift of up to about 3 pixels, and a
// translation of 5.8 pixels that the finest levels cannot find alone (with a wrong sign or
// scale of the enlarged flow, without warping or without the gradient term the error is
// 2 to 5 pixels). A correct solver stays within hundredths of a pixel.
TEST(CoarseToFine, RecoversSmoothMotionsWithoutMatches) {
  struct Case {
    const char* name;
    Scene scene;
    double bound;
  };
  const Case cases[] = {
      {"rotation, zoom and shift", trl::tools::makeSmoothScene(160, 120, 3), 0.06},
      {"translation (5, -3)", trl::tools::makeTranslationScene(160, 120, 5.0, -3.0, 3), 0.01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceScene d(c.scene);
    const SolvedFlow f = solveScene(d);
    const std::vector<float> zero(f.u.size(), 0.0f);
    EXPECT_GT(endpointError(zero, zero, c.scene.flow), 0.8);
    EXPECT_LT(endpointError(f.u, f.v, c.scene.flow), c.bound);
  }
}

// A textured object moving 40 to 80 pixels over a slowly moving background. The pyramid alone
// leaves the object with the background's motion; matches on a grid over the whole image (the
// reference rounded to whole pixels, as the matcher gives them) pull it to its own.
TEST(CoarseToFine, MatchesPullTheFlowToLargeDisplacements) {
  const int w = 200, h = 150;
  const Scene s = trl::tools::makeScene({.width = w, .height = h, .seed = 3, .objectCount = 1});
  auto onObject = [&](int x, int y) { return std::hypot(s.flow(x, y, 0), s.flow(x, y, 1)) > 20.0; };
  auto onBackground = [&](int x, int y) { return !onObject(x, y); };
  DeviceScene d(s);
  const SolvedFlow without = solveScene(d);
  EXPECT_GT(endpointError(without.u, without.v, s.flow, onObject), 30.0);

  std::vector<float> mu(size_t(w) * h, 0.0f), mv = mu, mw = mu;
  for (int y = 1; y < h; y += 4)
    for (int x = 1; x < w; x += 4) {
      if (trl::tools::isUnknownFlow(s.flow(x, y, 0), s.flow(x, y, 1))) continue;
      mu[size_t(y) * w + x] = std::round(s.flow(x, y, 0));
      mv[size_t(y) * w + x] = std::round(s.flow(x, y, 1));
      mw[size_t(y) * w + x] = 1.0f;
    }
  d.matchU->upload(mu);
  d.matchV->upload(mv);
  d.matchWeight->upload(mw);
  const SolvedFlow with = solveScene(d);
  EXPECT_LT(endpointError(with.u, with.v, s.flow, onObject), 4.0);
  EXPECT_LT(endpointError(with.u, with.v, s.flow, onBackground), 0.3);
}

TEST(CoarseToFine, SameBitsOnOneAndManyThreads) {
  const Scene s = trl::tools::makeScene({.width = 150, .height = 110, .seed = 4, .objectCount = 1});
  DeviceScene d(s);
  std::vector<float> mw(size_t(150) * 110, 0.0f), mu = mw;
  for (size_t i = 0; i < mw.size(); i += 37) {
    mw[i] = 0.5f;
    mu[i] = 20.0f;
  }
  d.matchU->upload(mu);
  d.matchWeight->upload(mw);
  SolvedFlow runs[2];
  for (int k = 0; k < 2; ++k) {
    ScopedThreads threads(k == 0 ? 1 : 3);
    runs[k] = solveScene(d);
  }
  EXPECT_TRUE(sameBits(runs[0].u, runs[1].u));
  EXPECT_TRUE(sameBits(runs[0].v, runs[1].v));
}

TEST(CoarseToFine, HostEntriesGiveTheDeviceEntrysBits) {
  const int w = 48, h = 36;
  const Scene s = trl::tools::makeTranslationScene(w, h, 1.5, -0.5, 6);
  DeviceScene d(s);
  const size_t n = size_t(w) * h;
  std::vector<float> mu(n, 0.0f), mv(n, 0.0f), mw(n, 0.0f);
  for (size_t i = 0; i < n; i += 5) {
    mu[i] = 2.0f;
    mv[i] = -1.0f;
    mw[i] = 1.0f;
  }
  d.matchU->upload(mu);
  d.matchV->upload(mv);
  d.matchWeight->upload(mw);
  const SolvedFlow device = solveScene(d);

  std::vector<float> image1(s.image1.data(), s.image1.data() + 3 * n);
  std::vector<float> image2(s.image2.data(), s.image2.data() + 3 * n);
  std::vector<float> u(n, -1.0f), v(n, -1.0f);
  const size_t liveBefore = trl::device::liveAllocationCount();
  testing::internal::CaptureStdout();
  variationalFlowTrell(image1.data(), image2.data(), u.data(), v.data(), mu.data(), mv.data(),
                       mw.data(), 1, h, w, 3, 0.5f, kAlpha, kBeta, kGamma, kEta, kOuter, kInner, 1);
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(trl::device::liveAllocationCount(), liveBefore);
  EXPECT_TRUE(sameBits(u, device.u));
  EXPECT_TRUE(sameBits(v, device.v));
  EXPECT_EQ(countOf(output, "Filters not yet implemented"), 0);  // its sigma is not used
  EXPECT_EQ(countOf(output, "memcpy time = "), 1);

  // Without a match term: the device entry with an empty match field. The match arrays are
  // not read.
  const std::vector<float> zeros(n, 0.0f);
  d.matchWeight->upload(zeros);
  const SolvedFlow unmatched = solveScene(d);
  std::vector<float> poison(n, std::numeric_limits<float>::quiet_NaN());
  testing::internal::CaptureStdout();
  variationalFlow(image1.data(), image2.data(), u.data(), v.data(), poison.data(), poison.data(),
                  poison.data(), 1, h, w, 3, 0.5f, kAlpha, kBeta, kGamma, kEta, kOuter, kInner, 1);
  const std::string plainOutput = testing::internal::GetCapturedStdout();
  EXPECT_EQ(trl::device::liveAllocationCount(), liveBefore);
  EXPECT_TRUE(sameBits(u, unmatched.u));
  EXPECT_TRUE(sameBits(v, unmatched.v));
  EXPECT_EQ(countOf(plainOutput, "Filters not yet implemented\n"), 1);
  EXPECT_NE(plainOutput.find("downsampling time = "), std::string::npos);
  EXPECT_GT(plainOutput.find("memcpy time = "), plainOutput.find("downsampling time = "));
}

using CoarseToFineFailureTest = ::testing::Test;

// The full-size levels copy the inputs linearly, which needs the allocation pitch.
TEST_F(CoarseToFineFailureTest, InputPitchOtherThanTheAllocationPitchThrows) {
  const int w = 40, h = 30;
  GpuPlane wide(w + 64, h, 3);
  wide.fillRandom(1, 0.0f, 255.0f);
  GpuPlane match(w + 64, h, 1);
  match.fillRandom(2, 0.0f, 0.0f);
  EXPECT_TRUE(trl::testing::failsOnDevice(
      [&] {
        float* u = nullptr;
        float* v = nullptr;
        gVariationalFlowTrell(wide.data(), wide.data(), &u, &v, match.data(), match.data(),
                              match.data(), 1, h, w, wide.pitch(), 3, 0.0f, kAlpha, kBeta, kGamma,
                              kEta, kOuter, kInner, 1);
      },
      "Cuda error: Input safe in file 'gpu/OpticalFlowGPU_coarsetofine\\.cpp' in line [0-9]+ : "));
}

// ---- Flow energy ---------------------------------------------------------------------------

TEST(ObjectiveValue, WeighsEachTermOnIdenticalImages) {
  // Equal images and zero flow: every robust term is sqrt(1e-6) = 0.001 per value, so the mean
  // is 0.003 (brightness) + 0.003 gradientWeight + 0.001 smoothnessWeight.
  const int w = 33, h = 21;
  GpuPlane image(w, h, 3), u(w, h), v(w, h);
  image.fillRandom(3, 0.0f, 255.0f);
  u.upload(std::vector<float>(size_t(w) * h, 0.0f));
  v.upload(std::vector<float>(size_t(w) * h, 0.0f));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float e = gObjectiveValue(image.data(), image.data(), u.data(), v.data(), h, w,
                                  image.pitch(), 5.0f, nan, 30.0f);
  const float expected = 0.003f + 0.003f * 5.0f + 0.001f * 30.0f;
  EXPECT_NEAR(e, expected, 1e-4f * expected);
}

TEST(ObjectiveValue, FallsFromTheZeroFlowToTheSolution) {
  const Scene s = trl::tools::makeSmoothScene(96, 72, 7);
  DeviceScene d(s);
  const SolvedFlow f = solveScene(d);
  GpuPlane u(d.width, d.height), v(d.width, d.height);
  auto energy = [&](const std::vector<float>& fu, const std::vector<float>& fv) {
    u.upload(fu);
    v.upload(fv);
    return gObjectiveValue(d.image1->data(), d.image2->data(), u.data(), v.data(), d.height,
                           d.width, d.pitch(), kGamma, 0.0f, kAlpha);
  };
  const std::vector<float> zero(f.u.size(), 0.0f);
  const float atZero = energy(zero, zero), atSolution = energy(f.u, f.v);
  EXPECT_LT(atSolution, 0.5f * atZero);
}

}  // namespace
