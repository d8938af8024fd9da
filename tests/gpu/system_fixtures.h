// Test helpers for the motion tensor, weight and assembly suites: thread-count scoping, launch
// configuration and bitwise comparison of whole pitched stacks (padding included).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "device/parallel.h"
#include "gpu/OpticalFlowGPU_conventions.h"
#include "gpu_plane.h"

namespace trl::test {

// Sets the runtime's thread count for a scope.
class ScopedThreads {
 public:
  explicit ScopedThreads(int n) : saved_(trl::device::threadCount()) {
    trl::device::setThreadCount(n);
  }
  ~ScopedThreads() { trl::device::setThreadCount(saved_); }

 private:
  int saved_;
};

// The standard pixel launch over width x height for the next kernel.
inline void configurePixels(int width, int height) {
  ASSERT_EQ(trl::device::cudaConfigureCall(pixelGrid(width, height), pixelBlock()),
            trl::device::cudaSuccess);
}

// Whether two stacks of the same shape hold the same bits everywhere, pitch columns included;
// names the first differing element otherwise.
inline ::testing::AssertionResult sameBits(GpuPlane& a, GpuPlane& b) {
  if (a.pitch() != b.pitch() || a.rows() != b.rows() || a.width() != b.width())
    return ::testing::AssertionFailure() << "shapes differ";
  for (int r = 0; r < a.rows(); ++r)
    for (int x = 0; x < a.pitch(); ++x)
      if (std::memcmp(&a.at(x, r), &b.at(x, r), sizeof(float)) != 0)
        return ::testing::AssertionFailure()
               << "element (" << x << ", row " << r << "): " << a.at(x, r) << " vs " << b.at(x, r);
  return ::testing::AssertionSuccess();
}

}  // namespace trl::test
