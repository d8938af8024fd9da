// Diagnostics that read device planes back.
#include "gpu/OpticalFlowGPU_diagnostics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "gpu_plane.h"
#include "support/device_failure.h"

using trl::test::GpuPlane;

namespace {

TEST(Diagnostics, StatsSumAndRms) {
  GpuPlane p(3, 2);
  // The sum is 6, so the mean is 1; the squares sum to 30.5, and sqrt(30.5 / 6) = 2.254625.
  p.upload({1.0f, -2.0f, 3.0f, 4.0f, 0.5f, -0.5f});
  testing::internal::CaptureStdout();
  print_stats(p.data(), 2, 3, p.pitch());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "max=4.000000 min=-2.000000 mean=1.000000 rms=2.254625 \n");
  EXPECT_EQ(findSum(p.data(), 2, 3, p.pitch()), 6.0f);
  // The padding is never summed: reduce_rms over the first row only (packed).
  EXPECT_EQ(reduce_rms(p.data(), 3), std::sqrt(14.0f / 3.0f));
}

TEST(Diagnostics, SliceOfHostPlane) {
  const float host[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};  // pitch 4
  testing::internal::CaptureStdout();
  // Both ranges exclude their end: rows 1 and 2, columns 1 and 2. The first value printed is at
  // 1·4 + 1 = 5, which holds 6.
  print_slice(const_cast<float*>(host), 1, 3, 1, 3, 4);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[\n6.000000 7.000000 \n10.000000 11.000000 \n]\n");
}

using DiagnosticsFailureTest = ::testing::Test;

TEST_F(DiagnosticsFailureTest, CopyFromForeignPointerThrows) {
  float host[4] = {};
  // A host array stands where a device plane is expected, so the read-back inside findSum fails.
  // The message names the diagnostics source, not this test, and the pattern leaves the error text
  // after the colon open.
  EXPECT_TRUE(trl::testing::failsOnDevice(
      [&] { findSum(host, 1, 4, 4); },
      "^Cuda error in file 'gpu/OpticalFlowGPU_diagnostics\\.cpp' in line [0-9]+ : "));
}

}  // namespace
