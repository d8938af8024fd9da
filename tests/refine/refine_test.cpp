// The refinement stage as a whole: its values do not depend on the thread count, it rejects
// inconsistent inputs, and it corrects a flow that is off by a smooth error.
#include "refine/refine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "device/parallel.h"
#include "device/runtime.h"
#include "support/scenes.h"

namespace {

bool sameBits(const CTensor<float>& a, const CTensor<float>& b) {
  // The size check comes first so that memcmp never reads past the shorter tensor. It compares
  // total sizes only, so equal counts in different shapes would pass it.
  return a.size() == b.size() &&
         std::memcmp(a.data(), b.data(), sizeof(float) * size_t(a.size())) == 0;
}

// The true flow of a scene with a smooth error of up to about 1.5 px, zero where unknown.
CTensor<float> perturbedTruth(const trl::tools::Scene& scene) {
  CTensor<float> flow = scene.flow;
  for (int y = 0; y < flow.ySize(); ++y)
    for (int x = 0; x < flow.xSize(); ++x) {
      // Read before the channel loop, which overwrites channel 0 and would otherwise change the
      // answer for channel 1.
      const bool unknown = trl::tools::isUnknownFlow(flow(x, y, 0), flow(x, y, 1));
      for (int c = 0; c < 2; ++c)
        flow(x, y, c) = (unknown ? 0.0f : flow(x, y, c)) +
                        1.5f * std::sin(0.05f * x + 1.3f * c) * std::cos(0.07f * y);
    }
  return flow;
}

double meanError(const CTensor<float>& flow, const CTensor<float>& truth) {
  double sum = 0;
  long n = 0;
  for (int y = 0; y < flow.ySize(); ++y)
    for (int x = 0; x < flow.xSize(); ++x) {
      // The truth decides what is skipped: perturbedTruth puts ordinary values at unknown pixels,
      // so the flow no longer shows them.
      if (trl::tools::isUnknownFlow(truth(x, y, 0), truth(x, y, 1))) continue;
      sum += std::hypot(flow(x, y, 0) - truth(x, y, 0), flow(x, y, 1) - truth(x, y, 1));
      ++n;
    }
  return sum / double(n);
}

TEST(Refine, OneAndSeveralThreadsGiveTheSameBits) {
  const trl::tools::Scene scene = sceneOf(127, 61, 1, 4);
  const CTensor<float> start = perturbedTruth(scene);
  CTensor<float> reverse(127, 61, 2, 0.0f);
  CTensor<float> results[3];
  const int threads[3] = {1, 3, trl::device::availableCpus()};
  for (int k = 0; k < 3; ++k) {
    const trl::device::ScopedThreadCount scoped(threads[k]);
    // refineFlow overwrites its flow argument, so every run needs a fresh copy of the same start.
    results[k] = start;
    trl::refine::refineFlow(scene.image1, scene.image2, results[k], reverse);
  }
  // Without this check, a refinement that left its input untouched would pass the two comparisons
  // below.
  EXPECT_FALSE(sameBits(results[0], start));
  EXPECT_TRUE(sameBits(results[0], results[1]));
  EXPECT_TRUE(sameBits(results[0], results[2]));
}

TEST(Refine, CorrectsASmoothErrorOfTheBackgroundMotion) {
  const trl::tools::Scene scene = trl::tools::makeSmoothScene(160, 120, 2);
  CTensor<float> flow = perturbedTruth(scene);
  const double before = meanError(flow, scene.flow);
  trl::refine::refineFlow(scene.image1, scene.image2, flow, CTensor<float>());
  EXPECT_LT(meanError(flow, scene.flow), 0.25 * before) << "before: " << before;
}

TEST(Refine, ThePyramidHalvesWhileBothSidesKeepSixteenPixels) {
  // 48 x 40 halves once to 24 x 20, as 12 x 10 would be too small; 64 x 64 may reach exactly 16.
  // 31 x 500 stays at one level because of its short side, and even 1 x 1 has one. 640 x 480 stops
  // at 4 although a fifth level of 40 x 30 would still keep sixteen pixels.
  struct Case {
    int width, height, levels;
  } cases[] = {{640, 480, 4}, {48, 40, 2}, {31, 500, 1}, {64, 64, 3}, {1, 1, 1}};
  for (const Case& c : cases)
    EXPECT_EQ(trl::refine::refineLevels(c.width, c.height), c.levels)
        << c.width << " x " << c.height;
  trl::refine::RefineSettings one;
  one.levels = 1;
  EXPECT_EQ(trl::refine::refineLevels(640, 480, one), 1);
}

// trell decides from this figure whether both directions fit side by side.
TEST(Refine, HoldsTheDeviceMemoryItSaysItNeeds) {
  const trl::tools::Scene scene = sceneOf(40, 30, 0, 1);
  CTensor<float> flow(40, 30, 2, 0.0f);
  // Taken once the scene and flow exist, so the difference counts only what refineFlow itself
  // allocates.
  const size_t before = trl::device::liveAllocationBytes();
  size_t held = 0;
  // The callback sees the memory while it is held. Returning true asks for a stop, so the figure
  // comes from the first call, before any step is done.
  trl::refine::refineFlow(scene.image1, scene.image2, flow, CTensor<float>(), {}, [&](int, int) {
    held = trl::device::liveAllocationBytes() - before;
    return true;
  });
  EXPECT_EQ(static_cast<long long>(held), trl::refine::refineDeviceMemoryNeeded(40, 30));
  EXPECT_GT(trl::refine::refineMemoryNeeded(40, 30, 3), static_cast<long long>(held));
  // The early stop must release everything too.
  EXPECT_EQ(trl::device::liveAllocationBytes(), before);
}

TEST(Refine, StopsWhereAskedAndRejectsInconsistentInputs) {
  const trl::tools::Scene scene = sceneOf(40, 30, 0, 1);
  CTensor<float> flow(40, 30, 2, 0.0f);
  int asked = 0;
  // Calls come with done = 0, which lets the run go on, then done = 1, which stops it; hence two
  // calls and a false result.
  EXPECT_FALSE(trl::refine::refineFlow(
      scene.image1, scene.image2, flow, CTensor<float>(), {}, [&](int done, int steps) {
        EXPECT_EQ(done, asked++);
        EXPECT_EQ(steps, trl::refine::refineLevels(40, 30) * trl::refine::RefineSettings{}.warps);
        return done == 1;
      }));
  EXPECT_EQ(asked, 2);

  // Each case spoils one input and keeps the others consistent, so the exception can be put down
  // to the named fault. An empty reverse flow is valid, as the calls above show.
  struct Case {
    const char* name;
    CTensor<float> image2, flow, reverse;
  } cases[] = {
      {"second image of another size", CTensor<float>(41, 30, 3, 0.0f), flow, {}},
      {"flow of one channel", scene.image2, CTensor<float>(40, 30, 1, 0.0f), {}},
      {"reverse of another size", scene.image2, flow, CTensor<float>(40, 31, 2, 0.0f)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(trl::refine::refineFlow(scene.image1, c.image2, c.flow, c.reverse),
                 std::invalid_argument);
  }
}

}  // namespace
