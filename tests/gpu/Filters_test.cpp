// Filter entries: path choice and equal values on both paths, orientation, mirrored borders,
// in-place smoothing, host entries, thread-count independence and the failure paths.
#include "gpu/Filters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "device/parallel.h"
#include "gpu/Filters_paths.h"
#include "gpu/OpticalFlowGPU_conventions.h"
#include "gpu_plane.h"
#include "support/device_failure.h"

using namespace trl::device;
using trl::test::GpuPlane;

namespace {

struct Size {
  int width, height;
};

// Border rule of the separable filters, written out per pixel.
std::vector<float> clampedCorrelation(const std::vector<float>& in, int width, int height,
                                      const std::vector<float>& taps, bool alongX) {
  std::vector<float> out(in.size());
  const int c = int(taps.size()) / 2;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      float sum = 0.0f;
      for (int k = 0; k < int(taps.size()); ++k) {
        const int xx = alongX ? std::clamp(x - c + k, 0, width - 1) : x;
        const int yy = alongX ? y : std::clamp(y - c + k, 0, height - 1);
        sum = std::fma(taps[size_t(k)], in[size_t(yy) * width + xx], sum);
      }
      out[size_t(y) * width + x] = sum;
    }
  return out;
}

TEST(SeparableFilters, BothPathsGiveTheClampedCorrelation) {
  // 7 taps with out != in take the small path, 7 in place, 8 and 9 the texture path (an even
  // count weighs offsets -n/2 .. n - 1 - n/2 on both paths). The wider
  // plane spans several tiles of the column pass in both directions; the widest has rows longer
  // than the row pass pads on the stack.
  const Size sizes[] = {{37, 21}, {150, 70}, {4200, 3}};
  for (const auto [width, height] : sizes)
    for (int n : {3, 7, 8, 9, 25}) {
      for (bool alongX : {true, false}) {
        SCOPED_TRACE(testing::Message()
                     << width << "x" << height << " taps " << n << (alongX ? " x" : " y"));
        std::vector<float> taps = GpuPlane::randomValues(size_t(n), 2, -1.0f, 1.0f);
        GpuPlane in(width, height), out(width, height);
        in.fillRandom(3);
        const std::vector<float> expected =
            clampedCorrelation(in.download(), width, height, taps, alongX);
        auto run = alongX ? gConvolveX : gConvolveY;
        run(out.data(), in.data(), height, width, in.pitch(), taps.data(), n);
        EXPECT_EQ(out.download(), expected);
        EXPECT_TRUE(out.paddingUntouched());
        run(in.data(), in.data(), height, width, in.pitch(), taps.data(), n);
        EXPECT_EQ(in.download(), expected);
        EXPECT_TRUE(in.paddingUntouched());
      }
    }
}

TEST(SeparableFilters, ImageNarrowerThanTheRadiusReplicatesItsEdges) {
  GpuPlane in(2, 1), out(2, 1);
  in.upload({1.0f, 10.0f});
  std::vector<float> taps = {1, 2, 3, 4, 5, 6, 7};  // column offsets -3 .. 3
  gConvolveX(out.data(), in.data(), 1, 2, in.pitch(), taps.data(), 7);
  EXPECT_EQ(out.at(0, 0), 1 * 1 + 2 * 1 + 3 * 1 + 4 * 1 + 5 * 10 + 6 * 10 + 7 * 10.0f);
  EXPECT_EQ(out.at(1, 0), 1 * 1 + 2 * 1 + 3 * 1 + 4 * 10 + 5 * 10 + 6 * 10 + 7 * 10.0f);
  smallconvx(out.data(), in.data(), 1, 2, in.pitch(), taps.data(), 7);
  EXPECT_EQ(out.at(1, 0), 226.0f);
}

TEST(SeparableFilters, SmallPathBeyondItsTileRadiusStillReplicatesBorders) {
  // 41 taps (radius 20) exceed what a 16-wide block can stage; the values stay the clamped
  // correlation instead of reading unfilled tile cells.
  const int width = 30, height = 3, n = 41;
  std::vector<float> taps = GpuPlane::randomValues(size_t(n), 8, -1.0f, 1.0f);
  GpuPlane in(width, height), out(width, height);
  in.fillRandom(12);
  smallconvx(out.data(), in.data(), height, width, in.pitch(), taps.data(), n);
  EXPECT_EQ(out.download(), clampedCorrelation(in.download(), width, height, taps, true));
}

TEST(SeparableFilters, FirstTapWeighsTheLeftmostSample) {
  // (1, -8, 0, 8, -1) / 12 on a ramp responds +1 away from the borders, along x and along y.
  std::vector<float> taps = {1 / 12.0f, -8 / 12.0f, 0.0f, 8 / 12.0f, -1 / 12.0f};
  const int n = 12;
  GpuPlane rowIn(n, 1), rowOut(n, 1), colIn(1, n), colOut(1, n);
  std::vector<float> ramp(n);
  for (int i = 0; i < n; ++i) ramp[size_t(i)] = float(i);
  rowIn.upload(ramp);
  colIn.upload(ramp);
  gConvolveX(rowOut.data(), rowIn.data(), 1, n, rowIn.pitch(), taps.data(), 5);
  gConvolveY(colOut.data(), colIn.data(), n, 1, colIn.pitch(), taps.data(), 5);
  for (int i = 2; i < n - 2; ++i) {
    EXPECT_NEAR(rowOut.at(i, 0), 1.0f, 1e-5f) << i;
    EXPECT_NEAR(colOut.at(0, i), 1.0f, 1e-5f) << i;
  }
  // At x = 0 the samples left of the border repeat column 0: (0 - 0 + 8 - 2) / 12.
  EXPECT_NEAR(rowOut.at(0, 0), 0.5f, 1e-6f);
}

TEST(Convolve2dMirrored, SampleLeftOfColumnZeroIsColumnOne) {
  const int width = 6, height = 5;
  GpuPlane in(width, height), out(width, height);
  std::vector<float> values(width * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) values[size_t(y) * width + x] = float(x + 100 * y);
  in.upload(values);
  // 3 x 3 taps picking the left neighbour, then the upper neighbour.
  std::vector<float> left(9, 0.0f), up(9, 0.0f);
  left[3] = 1.0f;
  up[1] = 1.0f;
  gConvolve(out.data(), in.data(), height, width, in.pitch(), left.data(), 3, 3);
  for (int y = 0; y < height; ++y) {
    EXPECT_EQ(out.at(0, y), float(1 + 100 * y));
    for (int x = 1; x < width; ++x) EXPECT_EQ(out.at(x, y), float(x - 1 + 100 * y));
  }
  gConvolve(out.data(), in.data(), height, width, in.pitch(), up.data(), 3, 3);
  for (int x = 0; x < width; ++x) EXPECT_EQ(out.at(x, 0), float(x + 100));
  EXPECT_TRUE(out.paddingUntouched());
  // No taps: zeros.
  gConvolve(out.data(), in.data(), height, width, in.pitch(), up.data(), 0, 3);
  EXPECT_EQ(out.at(2, 2), 0.0f);
}

TEST(Convolve2dMirrored, FilterWiderThanThePlaneReadsOnlyInside) {
  // Radius 3 on a 3 x 2 plane: mirrored indices reflect again instead of leaving the plane.
  GpuPlane in(3, 2), out(3, 2);
  in.upload({2, 2, 2, 2, 2, 2});
  std::vector<float> taps(49, 0.25f);
  gConvolve(out.data(), in.data(), 2, 3, in.pitch(), taps.data(), 7, 7);
  float expected = 0.0f;
  for (int i = 0; i < 49; ++i) expected = std::fma(0.25f, 2.0f, expected);
  for (float v : out.download()) EXPECT_EQ(v, expected);
}

TEST(GaussianFilter, InPlaceEqualsSeparatePlanesAndTheTwoPasses) {
  const int width = 45, height = 31;
  GpuPlane in(width, height), out(width, height), twoPass(width, height);
  in.fillRandom(4);
  gGaussianFilter(out.data(), in.data(), height, width, in.pitch(), 4.0f);
  int n = 0;
  std::unique_ptr<float[]> taps(GaussianFilterCreate(4.0f, n));
  gConvolveX(twoPass.data(), in.data(), height, width, in.pitch(), taps.get(), n);
  gConvolveY(twoPass.data(), twoPass.data(), height, width, in.pitch(), taps.get(), n);
  const std::vector<float> original = in.download();
  gGaussianFilter(in.data(), in.data(), height, width, in.pitch(), 4.0f);
  EXPECT_EQ(in.download(), out.download());
  EXPECT_EQ(twoPass.download(), out.download());
  EXPECT_TRUE(in.paddingUntouched());
  // A sigma below 1/6 gives the one-tap identity.
  in.upload(original);
  gGaussianFilter(out.data(), in.data(), height, width, in.pitch(), 0.1f);
  EXPECT_EQ(out.download(), original);
}

TEST(GaussianFilter, SameBitsOnOneThreadAndOnSeveral) {
  const int width = 640, height = 480;  // large enough to run on the pool
  GpuPlane in(width, height), one(width, height), many(width, height);
  in.fillRandom(9);
  const int threads = trl::device::threadCount();
  trl::device::setThreadCount(1);
  gGaussianFilter(one.data(), in.data(), height, width, in.pitch(), 4.0f);
  trl::device::setThreadCount(std::max(threads, 4));
  gGaussianFilter(many.data(), in.data(), height, width, in.pitch(), 4.0f);
  trl::device::setThreadCount(threads);
  EXPECT_EQ(one.download(), many.download());
}

TEST(GaussianDerivative, PackedDevicePlaneAndHostEntryAgree) {
  const int width = 23, height = 14;
  std::vector<float> host(width * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) host[size_t(y) * width + x] = float(2 * x + 3 * y);
  float* d = nullptr;
  ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&d), host.size() * sizeof(float)), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(d, host.data(), host.size() * sizeof(float), cudaMemcpyHostToDevice),
            cudaSuccess);
  for (char direction : {'x', 'y'}) {
    std::vector<float> fromHost(host.size()), fromDevice(host.size());
    GaussianDerivativeFilter(fromHost.data(), height, width, host.data(), 0, 0, 1.0f, direction);
    float* out = nullptr;
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&out), host.size() * sizeof(float)), cudaSuccess);
    gGaussianDerivativeFilter(out, d, height, width, 1.0f, direction);
    std::copy(out, out + host.size(), fromDevice.begin());
    cudaFree(out);
    EXPECT_EQ(fromHost, fromDevice);
    // Rising intensity gives a positive response in the interior.
    EXPECT_GT(fromHost[size_t(7) * width + 11], 0.0f) << direction;
  }
  // In place on the device.
  gGaussianDerivativeFilter(d, d, height, width, 1.0f, 'x');
  std::vector<float> expected(host.size());
  GaussianDerivativeFilter(expected.data(), height, width, host.data(), 0, 0, 1.0f, 'x');
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), d));
  cudaFree(d);
}

TEST(HostEntries, SeparableEqualsDevicePassesAndFullFilterReplicatesBorders) {
  const int width = 19, height = 11;
  GpuPlane in(width, height), dev(width, height);
  in.fillRandom(6);
  std::vector<float> host = in.download(), out(host.size());
  const size_t liveBefore = liveAllocationCount();
  GaussianFilter(out.data(), height, width, host.data(), 0, 0, 1.0f);
  gGaussianFilter(dev.data(), in.data(), height, width, in.pitch(), 1.0f);
  EXPECT_EQ(out, dev.download());

  // Full 3 x 3 filter picking the lower-left neighbour: clamped at the borders.
  std::vector<float> taps(9, 0.0f);
  taps[6] = 1.0f;  // row offset +1, column offset -1
  Convolve2d(out.data(), height, width, host.data(), 0, 0, taps.data(), 3, 3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      ASSERT_EQ(out[size_t(y) * width + x],
                host[size_t(std::min(y + 1, height - 1)) * width + std::max(x - 1, 0)]);
  EXPECT_EQ(liveAllocationCount(), liveBefore);  // the entries release what they allocate
}

TEST(OtherKernels, BoxMeanCountsOnlySamplesInside) {
  GpuPlane in(3, 3), out(3, 3);
  in.upload({1, 2, 3, 4, 5, 6, 7, 8, 9});
  cudaConfigureCall(pixelGrid(3, 3), pixelBlock(), 18 * 18 * 4);
  boxFilter_kernel(out.data(), in.data(), 3, 3, in.pitch(), 3);
  EXPECT_EQ(out.at(0, 0), (1 + 2 + 4 + 5) / 4.0f);
  EXPECT_EQ(out.at(1, 1), 5.0f);
  EXPECT_EQ(out.at(2, 1), (2 + 3 + 5 + 6 + 8 + 9) / 6.0f);
}

TEST(OtherKernels, InterpolationFetchesAtScaledTexelCentres) {
  GpuPlane in(4, 2), out(8, 4);
  in.upload({0, 1, 2, 3, 4, 5, 6, 7});
  {
    trl::gpu::BoundTextureCopy bound(in.data(), 2, 4, in.pitch(), cudaMemcpyDeviceToDevice);
    cudaConfigureCall(pixelGrid(8, 4), pixelBlock());
    interpolateWithFilter_kernel(out.data(), 4, 8, out.pitch(), 0, 0, 0, 2.0f);
  }
  // Point filtering: texel (floor(x / 2 + 0.5), floor(y / 2 + 0.5)), clamped.
  EXPECT_EQ(out.at(0, 0), 0.0f);
  EXPECT_EQ(out.at(1, 0), 1.0f);
  EXPECT_EQ(out.at(7, 0), 3.0f);
  EXPECT_EQ(out.at(2, 1), 5.0f);
  EXPECT_EQ(out.at(7, 3), 7.0f);
  EXPECT_TRUE(out.paddingUntouched());
}

using FiltersFailureTest = ::testing::Test;

TEST_F(FiltersFailureTest, OversizedTapTableThrowsAtTheUpload) {
  GpuPlane in(8, 8), out(8, 8);
  std::vector<float> taps(4097, 0.0f);
  EXPECT_TRUE(trl::testing::failsOnDevice(
      [&] { gConvolveX(out.data(), in.data(), 8, 8, in.pitch(), taps.data(), 4097); },
      "^Cuda error in file 'gpu/Filters\\.cpp' in line [0-9]+ : invalid argument\\.\n$"));
}

TEST_F(FiltersFailureTest, InvalidLaunchIsReportedAtTheNextCheckpoint) {
  // 1001 taps on the small path ask for more shared memory than a block may have.
  GpuPlane in(8, 8), out(8, 8);
  std::vector<float> taps(1001, 0.0f);
  EXPECT_TRUE(trl::testing::failsOnDevice(
      [&] { smallconvx(out.data(), in.data(), 8, 8, in.pitch(), taps.data(), 1001); },
      "^Cuda error: small x conv in file 'gpu/Filters\\.cpp' in line [0-9]+ : invalid "
      "configuration argument\\.\n$"));
  // An error left pending by earlier work is reported before the launch.
  EXPECT_TRUE(trl::testing::failsOnDevice(
      [&] {
        cudaFree(reinterpret_cast<void*>(64));
        gConvolveY(out.data(), in.data(), 8, 8, in.pitch(), taps.data(), 3);
      },
      "^Cuda error: small y conv begin in file 'gpu/Filters\\.cpp'"));
}

}  // namespace
