// Fast paths of the filter kernels against their plain forms (shared tiles with aprons,
// texture fetches), bit for bit, on odd sizes; coverage and untouched padding.
#include "gpu/Filters_paths.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "device/parallel.h"
#include "gpu/Filters.h"
#include "gpu/OpticalFlowGPU_conventions.h"
#include "gpu/OpticalFlowGPU_textures.h"
#include "gpu_plane.h"

using namespace trl::device;
using trl::test::GpuPlane;

namespace {

struct Size {
  int width, height;
};
// 17 x 1: a second block with one live column; 2 x 3 and 5 x 4: narrower than the radius.
const Size kSizes[] = {{17, 1}, {2, 3}, {5, 4}, {33, 19}, {40, 37}, {1, 1}};

// Fills the first n entries of devfilt, the tap table both kernels of a pair read, so one upload
// serves both launches. The same n and seed give the same taps, with either sign.
void uploadRandomTaps(int n, uint32_t seed) {
  const std::vector<float> taps = GpuPlane::randomValues(size_t(n), seed, -1.0f, 1.0f);
  ASSERT_EQ(cudaMemcpyToSymbol(devfilt, taps.data(), taps.size() * sizeof(float)), cudaSuccess);
}

using Kernel = void (*)(float*, float*, int, int, int, int);

// Runs both kernels on one input and one tap table, each into its own plane, so any difference in
// the results comes from the kernels themselves.
void expectSameAsTiled(Kernel fast, Kernel tiled, const char* name) {
  // The tap counts include an even one, 4, and 33, whose radius of 16 equals the block width, so
  // each apron is as wide as the block.
  for (const Size s : kSizes)
    for (int n : {1, 3, 4, 5, 7, 33}) {
      SCOPED_TRACE(testing::Message()
                   << name << " " << s.width << "x" << s.height << " taps " << n);
      GpuPlane in(s.width, s.height), a(s.width, s.height), b(s.width, s.height);
      in.fillRandom(uint32_t(n * 31 + s.width));
      uploadRandomTaps(n, uint32_t(n));
      // Bytes of the tile: 16 samples plus n / 2 on either side, times 16 lines, times 4 bytes per
      // float. For 7 taps that is (6 + 16) * 16 * 4 = 1408.
      const size_t shared = size_t(2 * (n / 2) + 16) * 16 * 4;
      cudaConfigureCall(pixelGrid(s.width, s.height), pixelBlock(), shared);
      fast(a.data(), in.data(), s.height, s.width, in.pitch(), n);
      // A configuration serves one launch only, so it is set again before the second kernel.
      cudaConfigureCall(pixelGrid(s.width, s.height), pixelBlock(), shared);
      tiled(b.data(), in.data(), s.height, s.width, in.pitch(), n);
      // Checked before the planes are compared, since two failed launches could leave equal planes
      // behind.
      ASSERT_EQ(cudaGetLastError(), cudaSuccess);
      EXPECT_EQ(a.download(), b.download());
      // download() returns only the width x height values, so a write past the end of a row would
      // show up here alone.
      EXPECT_TRUE(a.paddingUntouched());
    }
}

TEST(FilterFastPaths, SmallRowKernelMatchesTiledForm) {
  expectSameAsTiled(convolveXsmall_kernel, trl::gpu::convolveXsmallTiled_kernel, "x");
}

// The column tile has its aprons above and below instead of left and right, which gives the same
// number of bytes, so the helper's shared size fits both directions.
TEST(FilterFastPaths, SmallColumnKernelMatchesTiledForm) {
  expectSameAsTiled(convolveYsmall_kernel, trl::gpu::convolveYsmallTiled_kernel, "y");
}

TEST(FilterFastPaths, MirroredKernelMatchesTiledForm) {
  const struct { int rows, cols; } shapes[] = {{3, 3}, {1, 5}, {5, 1}, {3, 7}, {4, 2}, {9, 9}};
  for (const Size s : kSizes) {
    // The largest shape, 9 x 9, has radius 4, and one reflection at distance 4 needs at least 5
    // samples. Of kSizes only 33 x 19 and 40 x 37 pass.
    if (s.width < 5 || s.height < 5) continue;  // the tile needs the radius to fit
    for (const auto shape : shapes) {
      SCOPED_TRACE(testing::Message()
                   << s.width << "x" << s.height << " taps " << shape.rows << "x" << shape.cols);
      GpuPlane in(s.width, s.height), a(s.width, s.height), b(s.width, s.height);
      in.fillRandom(7);
      uploadRandomTaps(shape.rows * shape.cols, 3);
      // The apron goes round all four sides, its width set by cols and its height by rows: 3 x 7
      // taps take 4 * (16 + 6) * (16 + 2) = 1584 bytes.
      const size_t shared = 4 * size_t(16 + 2 * (shape.cols / 2)) * (16 + 2 * (shape.rows / 2));
      cudaConfigureCall(pixelGrid(s.width, s.height), pixelBlock(), shared);
      convolveXYsmall_kernel(a.data(), in.data(), s.height, s.width, in.pitch(), shape.rows,
                             shape.cols);
      cudaConfigureCall(pixelGrid(s.width, s.height), pixelBlock(), shared);
      trl::gpu::convolveXYsmallTiled_kernel(b.data(), in.data(), s.height, s.width, in.pitch(),
                                            shape.rows, shape.cols);
      ASSERT_EQ(cudaGetLastError(), cudaSuccess);
      EXPECT_EQ(a.download(), b.download());
      EXPECT_TRUE(a.paddingUntouched());
    }
  }
}

TEST(FilterFastPaths, TextureKernelMatchesFetchForm) {
  for (const Size s : kSizes)
    for (int n : {1, 5, 9, 25}) {
      for (char direction : {'h', 'v'}) {
        SCOPED_TRACE(testing::Message()
                     << s.width << "x" << s.height << " taps " << n << " " << direction);
        GpuPlane in(s.width, s.height), a(s.width, s.height), b(s.width, s.height);
        in.fillRandom(11);
        uploadRandomTaps(n, 5);
        // Neither kernel is handed the input plane; both fetch it through this binding, which
        // therefore has to outlive both launches.
        trl::gpu::BoundTextureCopy bound(in.data(), s.height, s.width, in.pitch(),
                                         cudaMemcpyDeviceToDevice);
        cudaConfigureCall(pixelGrid(s.width, s.height), pixelBlock());
        Convolve2dSep_kernel(a.data(), s.height, s.width, a.pitch(), n, direction);
        cudaConfigureCall(pixelGrid(s.width, s.height), pixelBlock());
        trl::gpu::Convolve2dSepFetch_kernel(b.data(), s.height, s.width, b.pitch(), n, direction);
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
        EXPECT_EQ(a.download(), b.download());
        EXPECT_TRUE(a.paddingUntouched());
      }
    }
}

// Covering 17 columns takes two blocks of 16, but only one is configured. Column 15 must be
// written and column 16 must keep its padding value, so a fast path that loops over the image
// width instead of the grid fails.
TEST(FilterFastPaths, CoverOnlyTheConfiguredGrid) {
  GpuPlane in(17, 1), out(17, 1);
  in.fillRandom(1);
  uploadRandomTaps(3, 1);
  cudaConfigureCall(dim3(1, 1), pixelBlock(), 18 * 16 * 4);
  convolveXsmall_kernel(out.data(), in.data(), 1, 17, in.pitch(), 3);
  EXPECT_NE(out.at(15, 0), GpuPlane::kPad);
  EXPECT_EQ(out.at(16, 0), GpuPlane::kPad);
}

// Indices repeat with period 2 * (n - 1). For n = 5 that is 8, so 13 becomes 5 and reflects to 8 -
// 5 = 3, while -6 becomes 2. For n = 1 the period is 0, and the expected index is 0.
TEST(MirrorIndex, ReflectsWithoutRepeatingTheEdge) {
  const struct {
    int v, n, m;
  } cases[] = {{-1, 5, 1}, {-4, 5, 4}, {5, 5, 3},  {8, 5, 0}, {3, 5, 3},
               {-6, 5, 2}, {13, 5, 3}, {-3, 1, 0}, {2, 2, 0}, {-1, 2, 1}};
  for (const auto c : cases) EXPECT_EQ(trl::gpu::mirrorIndex(c.v, c.n), c.m) << c.v << " " << c.n;
}

}  // namespace

namespace {

// Another host thread that binds tex_im to its own array, uploads its own taps and unbinds
// again, between this thread's binding and its launch, changes nothing of this thread's: the
// two directions of a call filter side by side (the binding was once process-wide).
TEST(FilterTextures, BindingAndTapTableBelongToTheirHostThread) {
  const trl::device::ScopedThreadCount threads(4);
  constexpr int kSize = 256;  // large enough that the launch runs on the workers
  GpuPlane ones(kSize, kSize), out(kSize, kSize);
  ones.upload(std::vector<float>(size_t(kSize) * kSize, 1.0f));
  const float unitTap = 1.0f;
  ASSERT_EQ(cudaMemcpyToSymbol(devfilt, &unitTap, sizeof unitTap), cudaSuccess);
  const trl::gpu::BoundTextureCopy bound(ones.data(), kSize, kSize, ones.pitch(),
                                         cudaMemcpyDeviceToDevice);
  // Joined before the launch below, so the other thread has already written its taps and dropped
  // its binding by then.
  std::thread([] {
    GpuPlane twos(8, 8);
    twos.upload(std::vector<float>(64, 2.0f));
    const float otherTap = 3.0f;
    ASSERT_EQ(cudaMemcpyToSymbol(devfilt, &otherTap, sizeof otherTap), cudaSuccess);
    const trl::gpu::BoundTextureCopy other(twos.data(), 8, 8, twos.pitch(),
                                           cudaMemcpyDeviceToDevice);
  }).join();
  cudaConfigureCall(pixelGrid(kSize, kSize), pixelBlock());
  trl::gpu::Convolve2dSepFetch_kernel(out.data(), kSize, kSize, out.pitch(), 1, 'h');
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  // One tap of 1 over a plane of ones gives ones. The other thread's tap would give 3, its texture
  // 2 and both together 6.
  EXPECT_EQ(out.download(), std::vector<float>(size_t(kSize) * kSize, 1.0f));
}

}  // namespace
