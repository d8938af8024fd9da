// trell with options: the default options give the parameter overload's flows, one direction
// alone, the progress reports, and cancellation (from the flag or a failing callback) that
// releases every device buffer and leaves the results as they were.
#include "driver/trell_options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "device/parallel.h"
#include "device/runtime.h"
#include "driver/trell.h"
#include "driver/trell_matches.h"
#include "driver/trell_monitor.h"
#include "gpu/OpticalFlowGPU_coarsetofine.h"
#include "interpolate/interpolate.h"
#include "interpolate/interpolate_choose.h"
#include "keypoints/homography_fixture.h"
#include "keypoints/keypoints_select.h"
#include "refine/refine.h"
#include "support/sanitized.h"
#include "support/scenes.h"
#include "support/stop_at_question.h"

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

  // The refinement's data normalisation comes from the options; a bad one is refused before any
  // work.
  o.progress = nullptr;
  o.refineZeta = 0.5f;
  trell(scene.image1, scene.image2, f, b, o);
  expectedF = methodF;
  trl::refine::refineFlow(scene.image1, scene.image2, expectedF, methodB, {.zeta = 0.5f});
  EXPECT_TRUE(sameBits(f, expectedF));
  for (const float zeta : {0.0f, -1.0f, NAN, INFINITY}) {
    o.refineZeta = zeta;
    try {
      trell(scene.image1, scene.image2, f, b, o);
      ADD_FAILURE() << "refineZeta " << zeta << " accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("trell: refineZeta must be a finite number > 0"),
                std::string::npos)
          << e.what();
    }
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
  {
    // Preferring the interpolated field: it comes first, and the method's flow must beat it by
    // the margin (which a choice with the method first, or with no margin, would not show).
    trl::FlowOptions p = o;
    p.preferInterpolated = true;
    p.progress = nullptr;
    CTensor<float> pf, pb;
    trell(scene.image1, scene.image2, pf, pb, p);
    const CTensor<float> dense = trl::interpolate::interpolateMatches(
        scene.image1, trl::detail::descriptorMatches(scene.image1, scene.image2,
                                                     trl::FlowOptions{}.searchRadius));
    EXPECT_TRUE(sameBits(pf, trl::interpolate::chooseByWarpError(scene.image1, scene.image2,
                                                                 {&dense, &methodF}, {3, 2.0f})));
    EXPECT_FALSE(sameBits(pf, f));
  }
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

// With keypoints, each direction interpolates its descriptor matches vetted against the keypoint
// matches of that direction, joined by them. A build without features2d goes on without keypoints
// and says so once per process.
TEST(TrellKeypoints, KeypointMatchesJoinTheInterpolatedMatchesOfEachDirection) {
  const HomographyPair pair = homographyPair(160, 120);
  trl::FlowOptions o = quick();
  o.lines = nullptr;
  CTensor<float> methodF, methodB, f, b;
  trell(pair.image1, pair.image2, methodF, methodB, o);
  o.interpolate = true;
  o.keypoints = true;
  testing::internal::CaptureStderr();
  trell(pair.image1, pair.image2, f, b, o);
  trell(pair.image1, pair.image2, f, b, o);
  const std::string said = testing::internal::GetCapturedStderr();

  auto expected = [](const CTensor<float>& first, const CTensor<float>& second,
                     const CTensor<float>& method) {
    trl::matching::Correspondences matches =
        trl::detail::descriptorMatches(first, second, trl::FlowOptions{}.searchRadius);
    // The keypoint matches reach as far as the descriptor search.
    trl::keypoints::KeypointSettings reach;
    reach.searchRadius = trl::FlowOptions{}.searchRadius;
    if (trl::keypoints::keypointsAvailable())
      matches = trl::keypoints::selectMatches(
          first, second, trl::keypoints::keypointMatches(first, second, reach), matches);
    const CTensor<float> dense = trl::interpolate::interpolateMatches(first, matches);
    return trl::interpolate::chooseByWarpError(first, second, {&method, &dense});
  };
  EXPECT_TRUE(sameBits(f, expected(pair.image1, pair.image2, methodF)));
  EXPECT_TRUE(sameBits(b, expected(pair.image2, pair.image1, methodB)));
  if (trl::keypoints::keypointsAvailable()) {
    EXPECT_EQ(said, "");
  } else {
    EXPECT_EQ(said,
              "trell: this build has no OpenCV features2d, so the keypoint matches are left out "
              "(install libopencv-features2d-dev and libopencv-calib3d-dev, then rebuild)\n");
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

// A stop seen inside a parallel loop of a direction's work (the search, a solver sweep) ends
// it as a checkpoint does: with Cancelled for the caller's flag, with the callback's own
// exception when the callback failed.
TEST(DirectionMonitor, AStopInsideALoopEndsTheWorkWithTheCallsOwnException) {
  std::atomic<bool> cancel{false};
  trl::FlowOptions o;
  o.cancel = &cancel;
  std::atomic<int> ran{0};
  auto loopThatCancels = [&] {
    trl::device::parallelFor(1000, 1, [&](long i) {
      ran.fetch_add(1);
      if (i == 3) cancel = true;
    });
  };
  trl::detail::DirectionMonitor cancelled(o, trl::FlowDirection::Forward);
  EXPECT_THROW(cancelled.watch(loopThatCancels), trl::Cancelled);
  EXPECT_LT(ran.load(), 1000);

  cancel = false;
  o.progress = [](const trl::FlowProgress&) { throw std::runtime_error("from the callback"); };
  trl::detail::DirectionMonitor failed(o, trl::FlowDirection::Forward);
  failed.report(trl::FlowStage::Matching);
  try {
    failed.watch([] { trl::device::parallelFor(1000, 1, [](long) {}); });
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "from the callback");
  }
}

// A stop at any loop of a direction, whichever stage it falls in, releases every device buffer
// (a stop can now end a launch, so every buffer must be owned, never freed by hand after one).
// On one thread the questions come in a fixed order: the first run counts them. Built for the
// sanitizers, which make each stopped run about ten times slower, every third of the stops (about
// 50, still spread over the whole direction): the Release build counts the buffers after all.
TEST_F(TrellOptions, AStopAtAnyLoopOfADirectionReleasesEverything) {
  const trl::device::ScopedThreadCount one(1);
  const trl::FlowOptions o = quick();
  const trl::LineSink none = nullptr;
  const trl::gpu::ScopedLineSink silent(none);
  // Large enough that the pixel launches run in chunks too (more than 8192 threads).
  const trl::tools::Scene large = sceneOf(128, 96, 1, 3);
  auto direction = [&](long stopAt) {
    StopAtQuestion token(stopAt);
    const trl::device::ScopedWorkContext stops(token);
    CTensor<float> image1 = large.image1, image2 = large.image2, flow;
    trl::detail::runFlowGPU(image1, image2, flow, 0.0f, o.alpha, o.beta, o.gamma, o.eta,
                            o.outerIterations, o.innerIterations, 80, nullptr);
    return token.asked.load();
  };
  const long questions = direction(0);
  ASSERT_GT(questions, 10);
  const size_t liveBefore = trl::device::liveAllocationCount();
  // About 150 stops spread over the direction, each at another place in its chunk order.
  const long stride = std::max(1L, questions / 150) * (kSanitizedBuild ? 3 : 1);
  for (long k = 1; k <= questions; k += stride) {
    EXPECT_THROW(direction(k), trl::device::Stopped) << "question " << k;
    ASSERT_EQ(trl::device::liveAllocationCount(), liveBefore) << "stopped at question " << k;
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

namespace {

// Turns injected allocation failures off when the test ends, however it ends.
struct InjectedAllocationFailures {
  explicit InjectedAllocationFailures(long after) { trl::device::failAllocationsAfter(after); }
  ~InjectedAllocationFailures() { trl::device::failAllocationsAfter(-1); }
};

}  // namespace

// Device memory running out at any allocation of a call (with the refinement, so that every
// stage is reached): the options entry throws std::bad_alloc carrying the error line (of the
// call, or of the checkpoint that found an unchecked allocation's failure), holds
// no device memory afterwards, leaves both results alone, and the next call works.
TEST_F(TrellOptions, RunningOutOfDeviceMemoryThrowsAndReleasesEverything) {
  trl::FlowOptions o = quick();
  o.refine = true;
  CTensor<float> expectedF, expectedB;
  trell(scene.image1, scene.image2, expectedF, expectedB, o);
  const size_t live = trl::device::liveAllocationCount();
  bool finished = false;
  for (long after = 0; !finished; after += 1 + after / 16) {
    SCOPED_TRACE(after);
    CTensor<float> f(3, 3, 2, 7.0f), b(3, 3, 2, 8.0f);
    try {
      const InjectedAllocationFailures failures(after);
      trell(scene.image1, scene.image2, f, b, o);
      finished = true;
    } catch (const std::bad_alloc& e) {
      EXPECT_TRUE(std::regex_match(
          e.what(),
          std::regex("Cuda error(: [^']+)? in file '[a-z/A-Z_]+\\.(cpp|h)' in line [0-9]+ : "
                     "out of memory\\.")))
          << e.what();
      EXPECT_EQ(trl::device::liveAllocationCount(), live);
      EXPECT_TRUE(sameBits(f, CTensor<float>(3, 3, 2, 7.0f)));
      EXPECT_TRUE(sameBits(b, CTensor<float>(3, 3, 2, 8.0f)));
      EXPECT_EQ(trl::device::cudaGetLastError(), trl::device::cudaSuccess);
    }
    ASSERT_LT(after, 100000) << "the call never finished";
  }
  CTensor<float> f, b;
  trell(scene.image1, scene.image2, f, b, o);
  EXPECT_TRUE(sameBits(f, expectedF));
  EXPECT_TRUE(sameBits(b, expectedB));
}

// The entry points without options keep the specified end of the process on a device failure:
// the error line on standard error and status 1.
TEST_F(TrellOptions, EntryWithoutOptionsEndsTheProcessOnADeviceFailure) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the pool's workers are running
  auto run = [this] {
    trl::device::failAllocationsAfter(0);
    CTensor<float> f, b;
    trell(scene.image1, scene.image2, f, b);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(1),
              "^Cuda error in file '[^']+' in line [0-9]+ : out of memory\\.\n$");
}

// The lines go to the caller's sink, exactly what standard output gets by default, and only
// there; an empty sink silences them, and the process's own output is left alone.
TEST_F(TrellOptions, LinesGoToTheCallersSink) {
  trl::FlowOptions o = quick();
  CTensor<float> f, b;
  testing::internal::CaptureStdout();
  trell(scene.image1, scene.image2, f, b, o);
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_NE(printed.find("Total time = "), std::string::npos);

  std::string collected;
  o.lines = [&](std::string_view text) { collected += text; };
  testing::internal::CaptureStdout();
  trell(scene.image1, scene.image2, f, b, o);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The same lines in the same order; only the timing figures differ from run to run.
  const std::regex figure("[0-9]+\\.[0-9]+");
  EXPECT_EQ(std::regex_replace(collected, figure, "T"), std::regex_replace(printed, figure, "T"));

  o.lines = nullptr;
  testing::internal::CaptureStdout();
  std::printf("the caller's own line\n");
  trell(scene.image1, scene.image2, f, b, o);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "the caller's own line\n");
}
