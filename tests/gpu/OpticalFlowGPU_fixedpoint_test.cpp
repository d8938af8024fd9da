// The fixed-point step of one level: the fused assembly against the kernel sequence, what the
// step leaves in its scratch, the data, match and smoothness terms on known answers, and the
// host-array wrapper.
#include "gpu/OpticalFlowGPU_fixedpoint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>

#include "flow_solve_fixture.h"
#include "gpu/OpticalFlowGPU_conventions.h"
#include "gpu/OpticalFlowGPU_tensor.h"
#include "support/device_failure.h"
#include "system_fixtures.h"

using namespace trl::test;
using trl::tools::Scene;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

double mean(const std::vector<float>& a) {
  return std::accumulate(a.begin(), a.end(), 0.0) / double(a.size());
}

// One level's planes: first and (unwarped) second image of a scene with `channels` planes, a
// mask of ones, an empty match field, zero flow and the scratch records.
struct StepLevel {
  // Members are initialised in declaration order. The planes need w, h and channels, and scratch
  // needs the pitch of first, so these must stay ahead of them.
  int w, h, channels;
  GpuPlane first, warped, mask, matchU, matchV, matchWeight, u, v;
  StepScratch scratch;

  StepLevel(const Scene& s, int c)
      : w(s.image1.xSize()),
        h(s.image1.ySize()),
        channels(c),
        first(w, h, c),
        warped(w, h, c),
        mask(w, h),
        matchU(w, h),
        matchV(w, h),
        matchWeight(w, h),
        u(w, h),
        v(w, h),
        scratch(size_t(first.pitch()) * h) {
    // The images are packed plane after plane, so the first w·h·c values are the first c channels.
    const size_t n = size_t(w) * h * c;
    first.upload(std::vector<float>(s.image1.data(), s.image1.data() + n));
    warped.upload(std::vector<float>(s.image2.data(), s.image2.data() + n));
    fill(mask, 1.0f);
    // With zero weights the match term is off until setMatches is called, and the flow starts from
    // zero.
    for (GpuPlane* p : {&matchU, &matchV, &matchWeight, &u, &v}) fill(*p, 0.0f);
  }
  static void fill(GpuPlane& p, float value) {
    p.upload(std::vector<float>(size_t(p.width()) * p.rows(), value));
  }
  int pitch() const { return first.pitch(); }

  // Matches of displacement (mu, mv) and weight 1 on every fourth pixel of every fourth row.
  void setMatches(float mu, float mv) {
    std::vector<float> du(size_t(w) * h, 0.0f), dv = du, weight = du;
    for (int y = 0; y < h; y += 4)
      for (int x = 0; x < w; x += 4) {
        du[size_t(y) * w + x] = mu;
        dv[size_t(y) * w + x] = mv;
        weight[size_t(y) * w + x] = 1.0f;
      }
    matchU.upload(du);
    matchV.upload(dv);
    matchWeight.upload(weight);
  }

  // Runs one step on the level's own planes and scratch, adding to what u and v already hold. With
  // fused false, the same inputs go through the separate kernels, which serve as the reference.
  void step(int outer = kOuter, int inner = kInner, float beta = kBeta, bool fused = true) {
    if (fused)
      gNonLinearIteration(first.data(), warped.data(), mask.data(), matchU.data(), matchV.data(),
                          matchWeight.data(), 1, u.data(), v.data(), h, w, pitch(), channels,
                          kAlpha, beta, kGamma, outer, inner, 1.0f, scratch.cg, scratch.fp);
    else
      trl::gpu::nonLinearIterationKernels(first.data(), warped.data(), mask.data(), matchU.data(),
                                          matchV.data(), matchWeight.data(), u.data(), v.data(), h,
                                          w, pitch(), channels, kAlpha, beta, kGamma, outer, inner,
                                          scratch.cg, scratch.fp);
  }
};

Scene shiftedScene(double dx = 0.6, double dy = -0.4) {
  return trl::tools::makeTranslationScene(61, 47, dx, dy, 5);
}

// Run 0 is the kernel sequence on 8 threads and sets the reference; run 1 is the fused assembly on
// 8 threads, run 2 the same on one. Bit equality therefore covers both the fusion and the split of
// work among threads.
TEST(FixedPoint, FusedAssemblyGivesTheKernelSequencesBitsOnAnyThreadCount) {
  const Scene s = shiftedScene();
  // 150 x 120 pixels: above the size at which the sweeps run in parallel.
  const Scene large = trl::tools::makeTranslationScene(150, 120, 0.6, -0.4, 5);
  for (const Scene* scene : {&s, &large}) {
    std::vector<float> reference[2];
    for (int run = 0; run < 3; ++run) {
      ScopedThreads threads(run == 2 ? 1 : 8);
      // A new level for each run gives it zero flow and its own scratch, so nothing carries over
      // from the previous run.
      StepLevel level(*scene, 3);
      level.setMatches(1.0f, -2.0f);
      level.step(3, 7, kBeta, /*fused=*/run != 0);
      if (run == 0) {
        reference[0] = level.u.download();
        reference[1] = level.v.download();
        continue;
      }
      EXPECT_TRUE(sameBits(level.u.download(), reference[0])) << "run " << run;
      EXPECT_TRUE(sameBits(level.v.download(), reference[1])) << "run " << run;
    }
  }
}

TEST(FixedPoint, ZeroOuterIterationsBuildsTheTensorsAndLeavesTheFlow) {
  const Scene s = shiftedScene();
  StepLevel level(s, 3);
  std::vector<float> u0 = GpuPlane::randomValues(size_t(level.w) * level.h, 1, -1, 1);
  level.u.upload(u0);
  // P is the size of one padded plane, pitch times height. The increment holds two such planes, u
  // then v, and each tensor holds six.
  const size_t P = level.scratch.P();
  // Stale increment and tensors from an earlier level.
  std::fill_n(level.scratch.fp.du, 2 * P, 7.0f);
  std::fill_n(level.scratch.fp.dataTensor, 6 * P, 7.0f);
  // With no outer iteration the step still clears the increment and builds the tensors, but has
  // nothing to add to the flow.
  level.step(/*outer=*/0);
  EXPECT_TRUE(sameBits(level.u.download(), u0));
  EXPECT_TRUE(level.u.paddingUntouched());

  StepScratch fresh(P);
  // The reference starts from zeros while the step's data tensor started from sevens, so equal
  // results show that no stale value survives.
  std::fill_n(fresh.fp.dataTensor, 6 * P, 0.0f);
  std::fill_n(fresh.fp.gradTensor, 6 * P, 0.0f);
  MakeST(level.first.data(), level.warped.data(), fresh.fp.dataTensor, fresh.fp.gradTensor,
         level.mask.data(), level.h, level.w, level.pitch(), 3);
  for (int y = 0; y < level.h; ++y)
    for (int x = 0; x < level.w; ++x) {
      // Scratch planes are indexed by pitch, not width; the padding columns are not compared.
      const size_t i = size_t(y) * level.pitch() + x;
      ASSERT_EQ(level.scratch.fp.du[i], 0.0f);
      ASSERT_EQ(level.scratch.fp.du[P + i], 0.0f);
      for (size_t k = 0; k < 6; ++k) {
        ASSERT_EQ(level.scratch.fp.dataTensor[k * P + i], fresh.fp.dataTensor[k * P + i]);
        ASSERT_EQ(level.scratch.fp.gradTensor[k * P + i], fresh.fp.gradTensor[k * P + i]);
      }
    }
}

TEST(FixedPoint, RepeatedStepFromTheSameFlowGivesTheSameResult) {
  const Scene s = shiftedScene();
  StepLevel level(s, 3);
  level.setMatches(1.0f, 0.0f);
  std::fill_n(level.scratch.fp.du, 2 * level.scratch.P(), 3.0f);  // stale increment
  level.step();
  const std::vector<float> u1 = level.u.download(), v1 = level.v.download();
  // Only the flow is reset. The scratch keeps what the first step left there, so equal bits show
  // that the result does not depend on it.
  StepLevel::fill(level.u, 0.0f);
  StepLevel::fill(level.v, 0.0f);
  level.step();
  EXPECT_TRUE(sameBits(level.u.download(), u1));
  EXPECT_TRUE(sameBits(level.v.download(), v1));
}

// One warping step from zero flow on a sub-pixel translation, for one and three channels: with
// enough iterations the increment reaches the translation up to the linearisation's error.
TEST(FixedPoint, OneStepRecoversASubPixelTranslation) {
  const double dx = 0.6, dy = -0.4;
  const Scene s = shiftedScene(dx, dy);
  for (int channels : {1, 3}) {
    StepLevel level(s, channels);
    // Uses 10 outer and 40 inner iterations, because the mean is compared with the true
    // translation and an unconverged solve would fall short of it.
    level.step(10, 40);
    EXPECT_NEAR(mean(level.u.download()), dx, 0.05) << channels << " channels";
    EXPECT_NEAR(mean(level.v.download()), dy, 0.05) << channels << " channels";
  }
}

TEST(FixedPoint, ClearedMatchWeightSwitchesTheMatchTermOff) {
  const Scene s = shiftedScene();
  StepLevel level(s, 3);
  level.step();
  const std::vector<float> u0 = level.u.download();

  // Displacements that would dominate, or poison, the system if they were read.
  StepLevel cleared(s, 3);
  // The weights are still zero from the constructor. Multiplying by them would not be enough,
  // since 0 · NaN is NaN: the displacement must not enter the system at all where the weight is
  // zero.
  StepLevel::fill(cleared.matchU, kNaN);
  StepLevel::fill(cleared.matchV, 40.0f);
  cleared.step();
  EXPECT_TRUE(sameBits(cleared.u.download(), u0));
  for (int y = 0; y < cleared.h; ++y)
    for (int x = 0; x < cleared.w; ++x) {
      const size_t i = size_t(y) * cleared.pitch() + x;
      // The match sums must be exactly zero, not merely small, for the flow to keep the bits of
      // the run with zero displacements.
      ASSERT_EQ(cleared.scratch.fp.matchSum[i], 0.0f);
      ASSERT_EQ(cleared.scratch.fp.matchRhsU[i], 0.0f);
      ASSERT_EQ(cleared.scratch.fp.matchRhsV[i], 0.0f);
    }
}

TEST(FixedPoint, MaskOfZerosLeavesMatchAndSmoothnessAlone) {
  const Scene s = shiftedScene();
  const Scene other = trl::tools::makeTranslationScene(61, 47, -3.0, 2.0, 9);
  std::vector<float> reference;
  for (const Scene* scene : {&s, &other}) {
    StepLevel level(*scene, 3);
    // A zero mask removes the data term, the only one that looks at the images. The matches and
    // the smoothness remain.
    StepLevel::fill(level.mask, 0.0f);
    level.setMatches(2.0f, -1.0f);
    level.step(10, 40);
    const std::vector<float> u = level.u.download();
    // Only the matches drive the increment: the images make no difference, and the flow is
    // drawn towards the matched displacement.
    if (reference.empty()) {
      reference = u;
      // Only one pixel in 16 carries a match; the smoothness term spreads its displacement to the
      // rest, so the mean over the whole plane approaches (2, -1).
      EXPECT_NEAR(mean(u), 2.0, 0.01);
      EXPECT_NEAR(mean(level.v.download()), -1.0, 0.01);
    } else {
      EXPECT_TRUE(sameBits(u, reference));
    }
  }
}

TEST(FixedPoint, HostWrapperGivesTheDeviceStepsBits) {
  const Scene s = shiftedScene();
  StepLevel level(s, 3);
  level.setMatches(1.0f, -1.0f);
  level.step();
  const int w = level.w, h = level.h;
  const size_t n = size_t(w) * h;
  std::vector<float> first(s.image1.data(), s.image1.data() + 3 * n);
  std::vector<float> second(s.image2.data(), s.image2.data() + 3 * n);
  std::vector<float> mask(n, 1.0f);
  // Two layers; the step reads the first only.
  std::vector<float> mu(2 * n, 0.0f), mv = mu, mw = mu;
  for (int y = 0; y < h; y += 4)
    for (int x = 0; x < w; x += 4) {
      mu[size_t(y) * w + x] = 1.0f;
      mv[size_t(y) * w + x] = -1.0f;
      mw[size_t(y) * w + x] = 1.0f;
    }
  // The second layer gets a displacement of 50 at full weight, so reading it would visibly change
  // the flow.
  std::fill(mu.begin() + n, mu.end(), 50.0f);
  std::fill(mw.begin() + n, mw.end(), 1.0f);
  std::vector<float> u(n, 0.0f), v(n, 0.0f);
  // The wrapper allocates device planes for its host arrays; an unchanged count afterwards shows
  // that it released them all.
  const size_t liveBefore = trl::device::liveAllocationCount();
  // Host arrays are packed, so no pitch is passed. The 2 is the number of match layers, where the
  // device step passes 1.
  NonLinearIteration(first.data(), second.data(), mask.data(), mu.data(), mv.data(), mw.data(), 2,
                     u.data(), v.data(), h, w, kAlpha, kBeta, kGamma, kOuter, kInner, 1.0f);
  EXPECT_EQ(trl::device::liveAllocationCount(), liveBefore);
  // The download drops the padding, which makes it comparable with the packed host result.
  EXPECT_TRUE(sameBits(u, level.u.download()));
  EXPECT_TRUE(sameBits(v, level.v.download()));
}

TEST(FixedPoint, TimersAccumulateTheStepAndItsSolves) {
  const Scene s = shiftedScene();
  StepLevel level(s, 3);
  // Both timers keep running totals across tests, so only the differences belong to this step.
  const double make0 = timer_makematrix, solve0 = timer_solver;
  // Four times the usual inner iterations lengthen the solves, whose measured time has to come out
  // above zero.
  level.step(kOuter, 4 * kInner);
  const double make = timer_makematrix - make0, solve = timer_solver - solve0;
  EXPECT_GT(solve, 0.0);
  // The assembly timer spans the solves as well, so it cannot be smaller than the solver's.
  EXPECT_GE(make, solve);
}

using FixedPointFailureTest = ::testing::Test;

TEST_F(FixedPointFailureTest, PendingErrorAfterTheIterationsThrows) {
  const Scene s = shiftedScene();
  StepLevel level(s, 3);
  EXPECT_TRUE(trl::testing::failsOnDevice(
      [&] {
        // The error is planted before the step. Even with no outer iteration the step reaches its
        // checkpoint, which reports it under the label "Iterations"; the pattern leaves the error
        // text open.
        trl::device::recordError(trl::device::cudaErrorLaunchFailure);
        level.step(/*outer=*/0);
      },
      "^Cuda error: Iterations in file 'gpu/OpticalFlowGPU_fixedpoint\\.cpp' in line [0-9]+ : "));
}

}  // namespace
