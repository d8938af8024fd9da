// Element-wise kernels: values, coverage of the configured grid, untouched pitch columns.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "gpu/OpticalFlowGPU_conventions.h"
#include "gpu_plane.h"

using namespace trl::device;
using trl::test::GpuPlane;

namespace {

// Sets the grid for the kernel call that follows; the tests call it again before each launch. A
// failing ASSERT only leaves this helper, so the calling test would still go on to its kernel.
void configure(int width, int height) {
  ASSERT_EQ(cudaConfigureCall(pixelGrid(width, height), pixelBlock()), cudaSuccess);
}

TEST(LaunchShape, GridRoundsUpToWholeBlocks) {
  // Blocks are 16 x 16 pixels: 17 columns need 2 blocks, 1 row needs 1, and 33 rows need 3, while
  // exact multiples add no extra block.
  const dim3 g = pixelGrid(17, 1);
  EXPECT_EQ(g.x, 2u);
  EXPECT_EQ(g.y, 1u);
  EXPECT_EQ(pixelGrid(16, 32).x, 1u);
  EXPECT_EQ(pixelGrid(16, 33).y, 3u);
}

// Each kernel on a 17 x 3 plane (grid 2 x 1: of the second block only column 16 writes), with
// a second plane b = a + 1 where the kernel takes one.
struct Case {
  std::string name;
  // One signature serves all kernels; a wrapper leaves unnamed the planes its kernel does not
  // take.
  std::function<void(float*, float*, float*, int, int, int)> run;  // out, a, b, h, w, pitch
  // The expected values are compared exactly, so each function must round as its kernel does; the
  // root cases work in double and round to float once at the end.
  std::function<float(float, float)> expected;                     // of a[i], b[i]
  // True when the result lands in out, false when the kernel overwrites a. It selects the plane
  // that is read back.
  bool writesOut;
};

TEST(ElementwiseKernels, ValuesCoverageAndPadding) {
  const std::vector<Case> cases = {
      {"Add", [](float*, float* a, float* b, int h, int w, int p) { Add_kernel(a, b, h, w, p); },
       [](float a, float b) { return a + b; }, false},
      {"Diff",
       [](float* o, float* a, float* b, int h, int w, int p) { Diff_kernel(o, a, b, h, w, p); },
       [](float a, float b) { return a - b; }, true},
      {"Mult",
       [](float* o, float* a, float* b, int h, int w, int p) { Mult_kernel(o, a, b, h, w, p); },
       [](float a, float b) { return a * b; }, true},
      {"Scale",
       [](float*, float* a, float*, int h, int w, int p) { Scale_kernel(a, h, w, p, -2.5f); },
       [](float a, float) { return a * -2.5f; }, false},
      {"setValue",
       [](float*, float* a, float*, int h, int w, int p) { setValue_kernel(a, h, w, p, 7.0f); },
       [](float, float) { return 7.0f; }, false},
      {"Bound",
       [](float*, float* a, float*, int h, int w, int p) {
         Bound_kernel(a, -0.5f, 0.25f, h, w, p);
       },
       [](float a, float) { return a < -0.5f ? -0.5f : (a > 0.25f ? 0.25f : a); }, false},
      {"Psi", [](float*, float* a, float*, int h, int w, int p) { Psi_kernel(a, h, w, p); },
       [](float a, float) { return float(std::sqrt(double(a) + 1e-6)); }, false},
      {"normalize",
       [](float*, float* a, float*, int h, int w, int p) { normalize_kernel(a, h, w, p); },
       [](float a, float) { return float(1.0 / std::sqrt(double(a) + 1e-6)); }, false},
  };
  const int width = 17, height = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GpuPlane out(width, height), a(width, height), b(width, height);
    a.fillRandom(1, 0.0f, 1.0f);  // non-negative so that the roots are defined
    // The input is saved before the launch because the in-place kernels destroy it.
    std::vector<float> av = a.download(), bv = av;
    // The offset of 1 makes operand order visible: a - b is near -1, and swapped operands would
    // give +1.
    for (float& v : bv) v += 1.0f;
    b.upload(bv);
    configure(width, height);
    // All three planes have the same width, so the pitch of a serves for each of them.
    c.run(out.data(), a.data(), b.data(), height, width, a.pitch());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    const std::vector<float> got = c.writesOut ? out.download() : a.download();
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], c.expected(av[i], bv[i])) << i;
    // Padding is checked on all three planes, including those the kernel only reads or does not
    // receive, because column 16 lies in a block that reaches past the row's end.
    EXPECT_TRUE(out.paddingUntouched());
    EXPECT_TRUE(a.paddingUntouched());
    EXPECT_TRUE(b.paddingUntouched());
  }
}

TEST(ElementwiseKernels, SpecialValues) {
  GpuPlane p(3, 1);
  p.upload({0.0f, 0.0f, 0.0f});
  configure(3, 1);
  Psi_kernel(p.data(), 1, 3, p.pitch());
  // sqrt(0 + 1e-6) = 0.001, so the small constant keeps the root above zero; the normalisation
  // below is its reciprocal, 1000, instead of a division by zero.
  EXPECT_EQ(p.at(0, 0), 0.001f);
  p.upload({0.0f, 0.0f, 0.0f});
  configure(3, 1);
  normalize_kernel(p.data(), 1, 3, p.pitch());
  EXPECT_EQ(p.at(1, 0), 1000.0f);
  p.upload({-2.0f, 0.5f, 3.0f});
  configure(3, 1);
  Bound_kernel(p.data(), 0.0f, 1.0f, 1, 3, p.pitch());
  EXPECT_EQ(p.download(), (std::vector<float>{0.0f, 0.5f, 1.0f}));
  // One plane passed three times squares it in place.
  p.upload({-2.0f, 0.5f, 3.0f});
  configure(3, 1);
  Mult_kernel(p.data(), p.data(), p.data(), 1, 3, p.pitch());
  EXPECT_EQ(p.download(), (std::vector<float>{4.0f, 0.25f, 9.0f}));
}

TEST(ElementwiseKernels, CoverOnlyTheConfiguredGrid) {
  // A grid of one block on a 17 x 1 plane leaves column 16 alone.
  GpuPlane p(17, 1);
  // One block covers columns 0 to 15. The width of 17 passed to the kernel does not widen the
  // launch, so column 16 keeps the fill value.
  ASSERT_EQ(cudaConfigureCall(dim3(1, 1), pixelBlock()), cudaSuccess);
  setValue_kernel(p.data(), 1, 17, p.pitch(), 1.0f);
  EXPECT_EQ(p.at(15, 0), 1.0f);
  EXPECT_EQ(p.at(16, 0), GpuPlane::kPad);
}

TEST(ElementwiseKernels, StackWithHeightTimesPlanes) {
  GpuPlane s(5, 4, 3);
  // Three planes of 4 rows are treated as one plane of 12 rows. This relies on the planes
  // following each other at the same pitch, with no gap between them.
  configure(5, 12);
  setValue_kernel(s.data(), 12, 5, s.pitch(), 2.0f);
  for (float v : s.download()) EXPECT_EQ(v, 2.0f);
  EXPECT_TRUE(s.paddingUntouched());
}

TEST(ElementwiseKernels, InvalidConfigurationLaunchesNothing) {
  GpuPlane p(4, 1);
  // A grid with a zero extent is refused at once, and the error also stays pending: the kernel
  // call after it does not run, the last error still reports the configuration, and the plane
  // keeps its initial fill.
  EXPECT_EQ(cudaConfigureCall(dim3(0, 1), pixelBlock()), cudaErrorInvalidConfiguration);
  setValue_kernel(p.data(), 1, 4, p.pitch(), 1.0f);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  EXPECT_EQ(p.at(0, 0), GpuPlane::kPad);
}

}  // namespace
