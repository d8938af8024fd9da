// Scalar helpers, timing accumulators and the two error lines of device failures.
#include "gpu/OpticalFlowGPU_conventions.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/device_failure.h"

using namespace trl::device;

namespace {

// The Gaussian here is exp(-x²/(2·sigma²))/sigma with no 1/sqrt(2·pi) factor: x = 0 with sigma 2
// gives 1/2, and x = 2 with sigma 2 gives exp(-0.5)/2, about 0.30327.
TEST(ScalarHelpers, GaussAndDerivative) {
  EXPECT_EQ(gauss(0.0f, 2.0f), 0.5f);
  // Exact equality needs the same rounding path: the exponential as a float, the product in
  // double, then one rounding back to float.
  EXPECT_EQ(gauss(2.0f, 2.0f), float(double(std::exp(-0.5f)) * 0.5));
  EXPECT_NEAR(gauss(2.0f, 2.0f), 0.30327f, 1e-5f);
  for (float sigma : {0.5f, 1.0f, 4.0f}) EXPECT_EQ(gauss_derivative(0.0f, sigma), 0.0f);
  EXPECT_EQ(gauss_derivative(1.0f, 1.0f), -std::exp(-0.5f));
  EXPECT_EQ(gauss_derivative(-1.0f, 1.0f), std::exp(-0.5f));
}

TEST(ScalarHelpers, PsiAndSqr) {
  EXPECT_EQ(psi(0.0f), 0.001f);
  // psi squares its argument before adding 1e-6, so -3 is valid and gives sqrt(9 + 1e-6).
  // Psi_kernel adds 1e-6 to the plain value instead.
  EXPECT_EQ(psi(-3.0f), float(std::sqrt(9.0 + 1e-6)));
  EXPECT_EQ(sqr(-1.5f), 2.25f);
}

TEST(ScalarHelpers, TwoByTwoInverseAndProduct) {
  // Stored row by row, so the inverse is {6, -7, -2, 4} / 10.
  float m[4] = {4.0f, 7.0f, 2.0f, 6.0f};  // det 10
  invertMatrix2x2(m);
  EXPECT_EQ(m[0], 0.6f);
  EXPECT_EQ(m[1], -0.7f);
  EXPECT_EQ(m[2], -0.2f);
  EXPECT_EQ(m[3], 0.4f);
  float a[4] = {1, 2, 3, 4}, b[4] = {5, 6, 7, 8};
  // The products must all be formed before a is stored: a[0] becomes 1·5 + 2·7 = 19, while a[1] =
  // 1·6 + 2·8 = 22 still needs the old a[0].
  multMatrix2x2(a, a, b);  // aliasing the output with an operand
  EXPECT_EQ(a[0], 19.0f);
  EXPECT_EQ(a[1], 22.0f);
  EXPECT_EQ(a[2], 43.0f);
  EXPECT_EQ(a[3], 50.0f);
}

TEST(TimingAccumulators, MeasurementsAddUp) {
  // The accumulator is shared by the whole process, so only the difference is checked.
  const double before = timer_solver;
  timeval s{10, 999500}, f{11, 1000};  // 1.5 ms, crossing a second
  addElapsed(timer_solver, s, f);
  addElapsed(timer_solver, s, f);
  EXPECT_DOUBLE_EQ(timer_solver - before, 3.0);
  stamp(start_total);
  stamp(finish_total);
  EXPECT_GE(elapsedMilliseconds(start_total, finish_total), 0.0);
}

using CheckingFailureTest = ::testing::Test;

TEST_F(CheckingFailureTest, FailedCallPrintsFileLineAndText) {
  EXPECT_TRUE(trl::testing::failsOnDevice(
      [&] { CUDA_SAFE_CALL(cudaFree(reinterpret_cast<void*>(16))); },
      "^Cuda error in file 'tests/gpu/OpticalFlowGPU_conventions_test\\.cpp' in line "
      "[0-9]+ : invalid device pointer\\.\n$"));
}

TEST_F(CheckingFailureTest, CheckpointReportsPendingLaunchError) {
  EXPECT_TRUE(trl::testing::failsOnDevice(
      [&] {
        // The refused configuration is not reported here; the error stays pending until the
        // checkpoint below turns it into a failure.
        cudaConfigureCall(dim3(1, 1), dim3(64, 64));  // 4096 threads per block
        setValue_kernel(nullptr, 1, 1, 1, 0.0f);
        CUT_CHECK_ERROR("after set");
      },
      "^Cuda error: after set in file 'tests/gpu/OpticalFlowGPU_conventions_test\\.cpp' in "
      "line [0-9]+ : invalid configuration argument\\.\n$"));
}

TEST(Checking, PassesSilentlyWithoutError) {
  // Reading the last error also clears it; one left by an earlier test would otherwise make the
  // checkpoint below fail.
  cudaGetLastError();
  CUDA_SAFE_CALL(cudaSuccess);
  CUT_CHECK_ERROR("quiet");
  SUCCEED();
}

}  // namespace
