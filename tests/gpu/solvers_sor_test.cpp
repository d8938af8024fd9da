// Red-black SOR: one half-sweep against a plain host sweep, colouring and untouched memory,
// the relaxation factor's extremes, singular blocks, convergence to the direct solution, the
// host-array entry and its failure paths.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "device/device.h"
#include "gpu/solvers.h"
#include "solvers_fixture.h"
#include "support/device_failure.h"
#include "system_fixtures.h"

using namespace trl::device;
using trl::test::DeviceSystem;
using trl::test::GpuPlane;
using trl::test::HostSystem;
using trl::test::randomSystem;
using trl::test::ScopedThreads;

namespace {

// The half-sweep on packed host planes, pixel by pixel.
void hostHalfSweep(HostSystem& s, std::vector<float>& du, std::vector<float>& dv, int colour,
                   float omega) {
  // Serves as the reference for the kernel. It updates in place, which is well defined because the
  // four neighbours of a pixel have the other colour. A half-sweep therefore reads neighbour
  // values it never writes, and the visiting order cannot change the result.
  const int w = s.width, h = s.height;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if ((x + y) % 2 != colour) continue;
      const size_t i = size_t(y) * w + x;
      float ru = s.b(0, x, y), rv = s.b(1, x, y);
      const int nx[4] = {x, x - 1, x + 1, x}, ny[4] = {y - 1, y, y, y + 1};
      for (int k = 0; k < 4; ++k) {
        // Neighbours outside the image drop out of the sum, so the border needs no padding or
        // mirrored values.
        if (nx[k] < 0 || ny[k] < 0 || nx[k] >= w || ny[k] >= h) continue;
        const size_t j = size_t(ny[k]) * w + nx[k];
        // Planes 4, 6, 8 and 10 hold the weights of the upper, left, right and lower neighbour, in
        // the order of nx and ny. One weight serves both du and dv.
        const float c = s.m(4 + 2 * k, x, y);
        ru = ru - c * du[j];
        rv = rv - c * dv[j];
      }
      const float a = s.m(0, x, y), c = s.m(2, x, y), e = s.m(3, x, y);
      const float det = a * e - c * c;
      float us = 0.0f, vs = 0.0f;
      // A block with a determinant this close to zero is not inverted. us and vs stay 0, and the
      // update below then only shrinks the old value by 1 - omega.
      if (std::fabs(double(det)) > 1e-4) {
        us = (e * ru - c * rv) / det;
        vs = (a * rv - c * ru) / det;
      }
      // The fused form rounds once. The test compares floats for equality, so a separate multiply
      // and add here could differ from the kernel in the last bit.
      du[i] = std::fma(us, omega, (1.0f - omega) * du[i]);
      dv[i] = std::fma(vs, omega, (1.0f - omega) * dv[i]);
    }
}

// A row holds at most (width + 1) / 2 pixels of one colour, so half the width in thread columns is
// enough. Width 33 gives (16 + 16) / 16 = 2 blocks, or 32 columns for 17 pixels; height 17 gives 2
// blocks.
void configureHalfSweep(int width, int height) {
  ASSERT_EQ(cudaConfigureCall(dim3((width / 2 + 16) / 16, (height + 15) / 16), dim3(16, 16), 4896),
            cudaSuccess);
}

TEST(SORHalfSweep, UpdatesOneColourAsThePlainSweepAndNothingElse) {
  // Widths that are not multiples of 32 and heights that are not multiples of 16.
  for (auto [w, h] : {std::pair{1, 1}, {2, 1}, {33, 17}, {64, 16}, {95, 41}}) {
    for (int colour : {0, 1}) {
      SCOPED_TRACE(::testing::Message() << w << "x" << h << " colour " << colour);
      HostSystem s = randomSystem(w, h, 31);
      DeviceSystem d(s);
      GpuPlane du(w, h), dv(w, h);
      std::vector<float> hu = GpuPlane::randomValues(s.pixels(), 1, -1, 1);
      std::vector<float> hv = GpuPlane::randomValues(s.pixels(), 2, -1, 1);
      du.upload(hu);
      dv.upload(hv);
      // Taken before hostHalfSweep overwrites hu, for the check of the other colour at the end.
      const std::vector<float> oldU = hu;
      hostHalfSweep(s, hu, hv, colour, 1.3f);
      configureHalfSweep(w, h);
      // Has to follow configureHalfSweep directly, which sets up the launch for the next kernel.
      // Height comes before width in the arguments.
      SORiteration_mem_opt_kernel(d.matrix.data(), d.rhs.data(), du.data(), dv.data(), h, w, colour,
                                  1.3f, du.pitch());
      ASSERT_EQ(cudaGetLastError(), cudaSuccess);
      EXPECT_EQ(du.download(), hu);
      EXPECT_EQ(dv.download(), hv);
      EXPECT_TRUE(du.paddingUntouched());
      EXPECT_TRUE(dv.paddingUntouched());
      const std::vector<float> newU = du.download();
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          if ((x + y) % 2 != colour) {
            // Compares with the start values instead of the host sweep, so a colour mix-up shared
            // by both sweeps would still be caught.
            ASSERT_EQ(newU[size_t(y) * w + x], oldU[size_t(y) * w + x]);
          }
    }
  }
}

// SORIterations on host arrays with the start value in outDu's array (du then dv), as the
// CPU flow solver calls it.
std::vector<float> sorFrom(HostSystem& s, std::vector<float> start, float omega, int sweeps) {
  // The start is taken by value, so the sweeps overwrite a copy and a test can reuse its own
  // vector for several runs.
  SORIterations(s.matrix.data(), s.rhs.data(), start.data(), start.data() + s.pixels(),
                start.data(), s.height, s.width, omega, sweeps);
  return start;
}

TEST(SORIterations, OmegaZeroAndNoSweepsKeepTheStart) {
  HostSystem s = randomSystem(19, 13, 37);
  const std::vector<float> start = GpuPlane::randomValues(2 * s.pixels(), 3, -1, 1);
  // With omega 0 the update is 0 * us + 1 * du, which gives back the start exactly. With no sweeps
  // the values only pass through the copies.
  EXPECT_EQ(sorFrom(s, start, 0.0f, 4), start);
  EXPECT_EQ(sorFrom(s, start, 1.0f, 0), start);
}

TEST(SORIterations, SinglePixelIsSolvedExactlyInOneSweep) {
  HostSystem s(1, 1);
  s.m(0, 0, 0) = 4.0f;
  s.m(1, 0, 0) = s.m(2, 0, 0) = 1.0f;
  s.m(3, 0, 0) = 3.0f;
  s.b(0, 0, 0) = 1.0f;
  s.b(1, 0, 0) = 2.0f;
  // Without neighbours the block alone decides: det = 4 * 3 - 1 * 1 = 11, so the result is (1/11,
  // 7/11). Omega 1 gives the start values 5 and -7 no weight.
  const std::vector<float> x = sorFrom(s, {5.0f, -7.0f}, 1.0f, 1);
  EXPECT_EQ(x[0], (3.0f * 1.0f - 1.0f * 2.0f) / 11.0f);
  EXPECT_EQ(x[1], (4.0f * 2.0f - 1.0f * 1.0f) / 11.0f);
}

TEST(SORIterations, SingularBlockIsNotSolvedButRelaxed) {
  HostSystem s(1, 1);
  s.m(0, 0, 0) = s.m(1, 0, 0) = s.m(2, 0, 0) = s.m(3, 0, 0) = 2.0f;  // det = 0
  s.b(0, 0, 0) = s.b(1, 0, 0) = 1.0f;
  EXPECT_EQ(sorFrom(s, {0.8f, -0.4f}, 1.0f, 1), (std::vector<float>{0.0f, 0.0f}));
  // The skipped solve counts as 0, so omega 0.5 leaves half of the start: 0.8 becomes 0.4 and -0.4
  // becomes -0.2.
  EXPECT_EQ(sorFrom(s, {0.8f, -0.4f}, 0.5f, 1), (std::vector<float>{0.4f, -0.2f}));
}

TEST(SORIterations, ConvergesToTheDirectSolution) {
  HostSystem s = randomSystem(9, 7, 41);
  std::vector<double> b(s.rhs.begin(), s.rhs.end());
  const std::vector<double> exact = trl::test::solveDense(trl::test::denseOperator(s), b);
  const double before = sortimer;
  const std::vector<float> x = sorFrom(s, std::vector<float>(2 * s.pixels(), 0.0f), 1.4f, 200);
  // Not strictly greater, since a short run may add less than the timer can resolve.
  EXPECT_GE(sortimer, before);
  for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], exact[i], 1e-5) << i;
}

TEST(SORIterations, ResultDoesNotDependOnThreadCount) {
  HostSystem s = randomSystem(301, 257, 43);
  const std::vector<float> start = GpuPlane::randomValues(2 * s.pixels(), 5, -1, 1);
  std::vector<float> one, many;
  {
    // The scope ends before the next run, so the saved thread count is back before 8 is set.
    ScopedThreads scope(1);
    one = sorFrom(s, start, 1.2f, 3);
  }
  {
    ScopedThreads scope(8);
    many = sorFrom(s, start, 1.2f, 3);
  }
  EXPECT_TRUE(trl::test::sameBits(one.data(), many.data(), one.size()));
}

TEST(SORIterationsFailureTest, FailedCopyAndPendingErrorThrow) {
  HostSystem s = randomSystem(4, 3, 1);
  std::vector<float> x(2 * s.pixels(), 0.0f);
  EXPECT_TRUE(trl::testing::failsOnDevice(
      [&] {
        // x holds 2 * 12 values for 4 x 3 pixels, so dv starts at x + 12. The null matrix makes
        // the copy to the device fail.
        SORIterations(nullptr, s.rhs.data(), x.data(), x.data() + 12, x.data(), 3, 4, 1.0f, 1);
      },
      "^Cuda error in file 'gpu/solvers_sor.cpp' in line [0-9]+ : invalid argument\\.\n$"));
  // An error left pending by an unchecked call surfaces at the first sweep's checkpoint.
  EXPECT_TRUE(trl::testing::failsOnDevice(
      [&] {
        float notDevice = 0.0f;
        // Freeing a host address sets the error, and its return value is deliberately ignored so
        // that it stays pending.
        cudaFree(&notDevice);
        SORIterations(s.matrix.data(), s.rhs.data(), x.data(), x.data() + 12, x.data(), 3, 4, 1.0f,
                      1);
      },
      "^Cuda error: SOR in file 'gpu/solvers_sor.cpp' in line [0-9]+ : invalid device "
      "pointer\\.\n$"));
}

}  // namespace
