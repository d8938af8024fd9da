// trell with options: the default options give the parameter overload's flows, one direction
// alone, the progress reports, and cancellation (from the flag or a failing callback) that
// releases every device buffer and leaves the results as they were.
#include "driver/trell_options.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "device/runtime.h"
#include "driver/trell.h"
#include "driver/trell_matches.h"
#include "gpu/OpticalFlowGPU_coarsetofine.h"
#include "interpolate/interpolate.h"
#include "interpolate/interpolate_choose.h"
#include "refine/refine.h"
#include "support/scenes.h"

namespace {

bool sameBits(const CTensor<float>& a, const CTensor<float>& b) {
  return a.xSize() == b.xSize() && a.ySize() == b.ySize() && a.zSize() == b.zSize() &&
         (a.size() == 0 || std::memcmp(a.data(), b.data(), sizeof(float) * size_t(a.size())) == 0);
}

trl::FlowOptions quick() {
  trl::FlowOptions o;
  o.outerIterations = 1;
  o.innerIterations = 2;
  return o;
}

class TrellOptions : public testing::Test {
 protected:
  const trl::tools::Scene scene = sceneOf(48, 40, 1, 3);
};

TEST_F(TrellOptions, DefaultsAndParametersGiveTheOverloadsFlows) {
  CTensor<float> f1, b1, f2, b2;
  trell(scene.image1, scene.image2, f1, b1);
  trell(scene.image1, scene.image2, f2, b2, trl::FlowOptions{});
  EXPECT_TRUE(sameBits(f1, f2));
  EXPECT_TRUE(sameBits(b1, b2));

  trl::FlowOptions o = quick();
  o.sigma = 1.5f;
  trell(scene.image1, scene.image2, f1, b1, o.sigma, o.alpha, o.beta, o.gamma, o.eta,
        o.outerIterations, o.innerIterations);
  trell(scene.image1, scene.image2, f2, b2, o);
  EXPECT_TRUE(sameBits(f1, f2));
  EXPECT_TRUE(sameBits(b1, b2));
}

TEST_F(TrellOptions, ForwardOnlyComputesOneDirection) {
  trl::FlowOptions o = quick();
  CTensor<float> f1, b1, f2, b2(3, 3, 2, 7.0f);
  trell(scene.image1, scene.image2, f1, b1, o);
  std::vector<trl::FlowDirection> directions;
  o.backward = false;
  o.progress = [&](const trl::FlowProgress& p) { directions.push_back(p.direction); };
  trell(scene.image1, scene.image2, f2, b2, o);
  EXPECT_TRUE(sameBits(f1, f2));
  EXPECT_EQ(b2.size(), 0);
  ASSERT_FALSE(directions.empty());
  for (trl::FlowDirection d : directions) EXPECT_EQ(d, trl::FlowDirection::Forward);
}

TEST_F(TrellOptions, ProgressReportsEachStageAndLevelOfBothDirections) {
  trl::FlowOptions o = quick();
  std::vector<trl::FlowProgress> reports;
  std::mutex reportsMutex;  // both directions report, side by side
  o.progress = [&](const trl::FlowProgress& p) {
    const std::lock_guard lock(reportsMutex);
    reports.push_back(p);
  };
  CTensor<float> f, b;
  trell(scene.image1, scene.image2, f, b, o);

  const int steps = int(trl::gpu::pyramidPlan(40, 48, o.eta).levels.size());
  ASSERT_EQ(reports.size(), size_t(2 * (steps + 2)));
  // The directions run side by side: their reports interleave, each direction's in order.
  for (int d = 0; d < 2; ++d) {
    const auto direction = d == 0 ? trl::FlowDirection::Forward : trl::FlowDirection::Backward;
    std::vector<trl::FlowProgress> own;
    for (const trl::FlowProgress& p : reports)
      if (p.direction == direction) own.push_back(p);
    ASSERT_EQ(own.size(), size_t(steps + 2));
    const trl::FlowProgress* r = own.data();
    EXPECT_EQ(r[0].stage, trl::FlowStage::Matching);
    for (int k = 0; k < steps; ++k) {
      EXPECT_EQ(r[1 + k].stage, trl::FlowStage::Solving);
      EXPECT_EQ(r[1 + k].level, k);
      EXPECT_EQ(r[1 + k].levels, steps);
    }
    EXPECT_EQ(r[steps + 1].stage, trl::FlowStage::Done);
    EXPECT_EQ(r[steps + 1].level, steps);
    for (int k = 0; k < steps + 2; ++k) EXPECT_EQ(r[k].direction, direction);
  }
}

// With refine, each direction's flow is the method's refined against the other direction's
// unrefined field, reported as refinement steps between the solve and Done; off by default.
TEST_F(TrellOptions, RefineRefinesBothMethodFlowsAfterTheSolves) {
  EXPECT_FALSE(trl::FlowOptions{}.refine);
  trl::FlowOptions o = quick();
  CTensor<float> methodF, methodB;
  trell(scene.image1, scene.image2, methodF, methodB, o);

  o.refine = true;
  std::vector<trl::FlowProgress> reports;
  std::mutex reportsMutex;
  o.progress = [&](const trl::FlowProgress& p) {
    const std::lock_guard lock(reportsMutex);
    reports.push_back(p);
  };
  CTensor<float> f, b;
  trell(scene.image1, scene.image2, f, b, o);

  CTensor<float> expectedF = methodF, expectedB = methodB;
  trl::refine::refineFlow(scene.image1, scene.image2, expectedF, methodB);
  trl::refine::refineFlow(scene.image2, scene.image1, expectedB, methodF);
  EXPECT_TRUE(sameBits(f, expectedF));
  EXPECT_TRUE(sameBits(b, expectedB));
  EXPECT_FALSE(sameBits(f, methodF));

  const int steps = int(trl::gpu::pyramidPlan(40, 48, o.eta).levels.size());
  const int refineSteps = trl::refine::refineLevels(48, 40) * trl::refine::RefineSettings{}.warps;
  for (const auto direction : {trl::FlowDirection::Forward, trl::FlowDirection::Backward}) {
    std::vector<trl::FlowProgress> own;
    for (const trl::FlowProgress& p : reports)
      if (p.direction == direction) own.push_back(p);
    ASSERT_EQ(own.size(), size_t(steps + refineSteps + 2));
    for (int k = 0; k < refineSteps; ++k) {
      const trl::FlowProgress& r = own[size_t(steps + 1 + k)];
      EXPECT_EQ(r.stage, trl::FlowStage::Refining);
      EXPECT_EQ(r.level, k);
      EXPECT_EQ(r.levels, refineSteps);
    }
    EXPECT_EQ(own.back().stage, trl::FlowStage::Done);
  }
}

// With interpolate, each direction's flow is chosen pixel by pixel between the method's and its
// own descriptor matches interpolated, and Done still comes last, once per direction.
TEST_F(TrellOptions, InterpolateChoosesBetweenTheMethodAndItsInterpolatedMatches) {
  EXPECT_FALSE(trl::FlowOptions{}.interpolate);
  trl::FlowOptions o = quick();
  CTensor<float> methodF, methodB;
  trell(scene.image1, scene.image2, methodF, methodB, o);

  o.interpolate = true;
  std::vector<trl::FlowProgress> reports;
  std::mutex reportsMutex;
  o.progress = [&](const trl::FlowProgress& p) {
    const std::lock_guard lock(reportsMutex);
    reports.push_back(p);
  };
  CTensor<float> f, b;
  trell(scene.image1, scene.image2, f, b, o);

  auto expected = [](const CTensor<float>& first, const CTensor<float>& second,
                     const CTensor<float>& method) {
    const CTensor<float> dense = trl::interpolate::interpolateMatches(
        first, trl::detail::descriptorMatches(first, second, trl::FlowOptions{}.searchRadius));
    return trl::interpolate::chooseByWarpError(first, second, {&method, &dense});
  };
  EXPECT_TRUE(sameBits(f, expected(scene.image1, scene.image2, methodF)));
  EXPECT_TRUE(sameBits(b, expected(scene.image2, scene.image1, methodB)));
  EXPECT_FALSE(sameBits(f, methodF));
  for (const auto direction : {trl::FlowDirection::Forward, trl::FlowDirection::Backward}) {
    int done = 0;
    trl::FlowStage last = trl::FlowStage::Matching;
    for (const trl::FlowProgress& p : reports)
      if (p.direction == direction) {
        done += p.stage == trl::FlowStage::Done;
        last = p.stage;
      }
    EXPECT_EQ(done, 1);
    EXPECT_EQ(last, trl::FlowStage::Done);
  }
}

// Where the run is stopped: before it starts, after the matching, inside the level loop of
// either direction, during the refinement. Every case releases every device buffer and leaves both
// results alone.
TEST_F(TrellOptions, CancellationReleasesEverythingAndLeavesTheResults) {
  struct Case {
    const char* name;
    trl::FlowDirection direction;
    trl::FlowStage stage;
    int level;
    bool refine = false;
  } cases[] = {
      {"before the forward run", trl::FlowDirection::Forward, trl::FlowStage::Matching, -1},
      {"at the start of the backward run", trl::FlowDirection::Backward, trl::FlowStage::Matching,
       0},
      {"at the first level", trl::FlowDirection::Forward, trl::FlowStage::Solving, 0},
      {"inside the backward solve", trl::FlowDirection::Backward, trl::FlowStage::Solving, 5},
      {"refining the forward flow", trl::FlowDirection::Forward, trl::FlowStage::Refining, 1, true},
      {"refining the backward flow", trl::FlowDirection::Backward, trl::FlowStage::Refining, 0,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> cancel{false};
    trl::FlowOptions o = quick();
    o.refine = c.refine;
    o.cancel = &cancel;
    std::atomic<int> reportsAfterCancel[2] = {0, 0};  // per direction
    o.progress = [&](const trl::FlowProgress& p) {
      reportsAfterCancel[p.direction == trl::FlowDirection::Forward ? 0 : 1] += cancel;
      if (p.direction != c.direction || p.stage != c.stage) return;
      if (p.stage != trl::FlowStage::Matching && p.level != c.level) return;
      cancel = true;
    };
    if (c.level < 0) cancel = true;  // set before the call
    const size_t liveBefore = trl::device::liveAllocationCount();
    CTensor<float> f(2, 2, 2, 5.0f), b(3, 1, 2, 6.0f);
    EXPECT_THROW(trell(scene.image1, scene.image2, f, b, o), trl::Cancelled);
    EXPECT_EQ(trl::device::liveAllocationCount(), liveBefore);
    EXPECT_TRUE(sameBits(f, CTensor<float>(2, 2, 2, 5.0f)));
    EXPECT_TRUE(sameBits(b, CTensor<float>(3, 1, 2, 6.0f)));
    // Each direction stops at its next check: at most the report that comes with it.
    for (const std::atomic<int>& after : reportsAfterCancel) EXPECT_LE(after.load(), 1);
  }
}

TEST_F(TrellOptions, AFailingCallbackEndsTheRunWithItsException) {
  trl::FlowOptions o = quick();
  o.progress = [](const trl::FlowProgress& p) {
    if (p.stage == trl::FlowStage::Solving && p.level == 3) throw std::runtime_error("stop here");
  };
  const size_t liveBefore = trl::device::liveAllocationCount();
  CTensor<float> f, b;
  try {
    trell(scene.image1, scene.image2, f, b, o);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "stop here");
  }
  EXPECT_EQ(trl::device::liveAllocationCount(), liveBefore);
  EXPECT_EQ(f.size(), 0);
}

}  // namespace
