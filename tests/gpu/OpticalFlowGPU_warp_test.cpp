// Warping: the inside/outside rule at the image bounds, channel stacking, the one-channel
// kernel, the direct path against the texture path and 1 thread against several bit for bit,
// the texture references' defaults and the failure paths.
#include "gpu/OpticalFlowGPU_warp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "device/parallel.h"
#include "gpu/OpticalFlowGPU_conventions.h"
#include "gpu/OpticalFlowGPU_textures.h"
#include "gpu_plane.h"
#include "support/device_failure.h"

using namespace trl::device;
using trl::test::GpuPlane;

namespace {

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// A warp problem: first and second image stacks, flow planes, and out and mask planes.
struct Scene {
  int w, h, channels;
  GpuPlane first, second, u, v, out, mask;
  Scene(int width, int height, int c)
      : w(width),
        h(height),
        channels(c),
        first(width, height, c),
        second(width, height, c),
        u(width, height),
        v(width, height),
        out(width, height, c),
        mask(width, height) {
    first.fillRandom(1, 100, 200);  // disjoint from second's values
    second.fillRandom(2, -1, 1);
    u.upload(std::vector<float>(size_t(w) * h, 0.0f));
    v.upload(std::vector<float>(size_t(w) * h, 0.0f));
  }
  void warp() {
    gWarpMotion(out.data(), u.data(), v.data(), second.data(), first.data(), channels, mask.data(),
                h, w, first.pitch());
  }
  float second_at(int x, int y, int c) { return second.at(x, c * h + y); }
};

TEST(WarpMotion, ZeroFlowCopiesTheSecondImage) {
  Scene s(37, 23, 3);
  s.warp();
  EXPECT_TRUE(sameBits(s.out.download(), s.second.download()));
  EXPECT_EQ(s.mask.download(), std::vector<float>(37 * 23, 1.0f));
  EXPECT_TRUE(s.out.paddingUntouched() && s.mask.paddingUntouched());
}

// One displaced pixel per case, against the second image's values or the first image's own.
TEST(WarpMotion, InsideAndOutsideAtTheBounds) {
  const int W = 7, H = 5;
  struct Case {
    const char* name;
    int x, y;
    float u, v;
    bool inside;
  } cases[] = {
      {"left of column 0", 0, 2, -0.5f, 0, false},
      {"column 0 exactly", 3, 2, -3.0f, 0, true},
      {"last column exactly", 2, 1, float(W - 1 - 2), 0, true},
      {"a quarter past the last column", 2, 1, float(W - 1 - 2) + 0.25f, 0, false},
      {"above row 0", 4, 0, 0, -0.01f, false},
      {"last row exactly", 4, 0, 0, float(H - 1), true},
      {"below the last row", 4, 1, 0, float(H - 1), false},
      {"fractional", 1, 1, 2.25f, 1.5f, true},
  };
  for (const Case& c : cases) {
    Scene s(W, H, 3);
    s.u.at(c.x, c.y) = c.u;
    s.v.at(c.x, c.y) = c.v;
    s.warp();
    EXPECT_EQ(s.mask.at(c.x, c.y), c.inside ? 1.0f : 0.0f) << c.name;
    const float xw = float(c.x) + c.u, yw = float(c.y) + c.v;
    for (int ch = 0; ch < 3; ++ch) {
      float expected = s.first.at(c.x, ch * H + c.y);
      if (c.inside) {
        const int i = int(std::floor(xw)), j = int(std::floor(yw));
        const float a = xw - float(i), b = yw - float(j);
        const int i1 = std::min(i + 1, W - 1), j1 = std::min(j + 1, H - 1);
        expected = (1 - a) * (1 - b) * s.second_at(i, j, ch) +
                   a * (1 - b) * s.second_at(i1, j, ch) + (1 - a) * b * s.second_at(i, j1, ch) +
                   a * b * s.second_at(i1, j1, ch);
      }
      EXPECT_EQ(s.out.at(c.x, ch * H + c.y), expected) << c.name << " channel " << ch;
    }
  }
}

TEST(WarpMotion, LastRowOfAChannelDoesNotReachTheNext) {
  const int W = 6, H = 4;
  Scene s(W, H, 3);
  for (int x = 0; x < W; ++x) s.second.at(x, 2 * H) = 1e6f;  // row 0 of channel 2
  s.v.at(3, 1) = float(H - 1 - 1);                           // yw = H - 1 exactly
  s.u.at(3, 1) = 0.5f;
  s.warp();
  ASSERT_EQ(s.mask.at(3, 1), 1.0f);
  const float expected = 0.5f * s.second_at(3, H - 1, 1) + 0.5f * s.second_at(4, H - 1, 1);
  EXPECT_EQ(s.out.at(3, H + 1), expected);
}

TEST(WarpMotion, OneChannelWritesOnePlane) {
  Scene s(20, 9, 1);
  GpuPlane out(20, 9, 2);  // a second plane below out must stay untouched
  s.u.fillRandom(4, -3, 3);
  s.v.fillRandom(5, -3, 3);
  gWarpMotion(out.data(), s.u.data(), s.v.data(), s.second.data(), s.first.data(), 1, s.mask.data(),
              9, 20, s.first.pitch());
  const std::vector<float> all = out.download();
  for (size_t k = 20 * 9; k < all.size(); ++k) ASSERT_EQ(all[k], GpuPlane::kPad) << k;
  trl::gpu::gWarpMotionTexture(out.data(), s.u.data(), s.v.data(), s.second.data(), s.first.data(),
                               1, s.mask.data(), 9, 20, s.first.pitch());
  EXPECT_TRUE(sameBits(out.download(), all));
}

// Random flows reaching outside, odd sizes, one to three channels, and out aliasing the
// second image: out and mask of the direct path equal those of the texture path.
TEST(WarpMotion, DirectPathMatchesTexturePathBitForBit) {
  struct Size {
    int w, h, channels;
    float reach;
  } sizes[] = {{640, 480, 3, 12}, {93, 7, 3, 3}, {127, 61, 1, 40}, {17, 33, 2, 2}, {1, 1, 3, 1}};
  for (const Size& z : sizes) {
    Scene s(z.w, z.h, z.channels);
    s.u.fillRandom(7, -z.reach, z.reach);
    s.v.fillRandom(8, -z.reach, z.reach);
    // Non-finite flow: NaN compares as inside and samples NaN, infinity is outside.
    s.u.at(std::min(5, z.w - 1), 0) = std::numeric_limits<float>::quiet_NaN();
    s.v.at(0, z.h - 1) = std::numeric_limits<float>::quiet_NaN();
    s.u.at(z.w - 1, z.h / 2) = std::numeric_limits<float>::infinity();
    s.warp();
    GpuPlane out(z.w, z.h, z.channels), mask(z.w, z.h);
    trl::gpu::gWarpMotionTexture(out.data(), s.u.data(), s.v.data(), s.second.data(),
                                 s.first.data(), z.channels, mask.data(), z.h, z.w,
                                 s.first.pitch());
    EXPECT_TRUE(sameBits(s.out.download(), out.download())) << z.w << "x" << z.h;
    EXPECT_TRUE(sameBits(s.mask.download(), mask.download())) << z.w << "x" << z.h;
    // In place: warping the second image into itself.
    gWarpMotion(s.second.data(), s.u.data(), s.v.data(), s.second.data(), s.first.data(),
                z.channels, s.mask.data(), z.h, z.w, s.first.pitch());
    EXPECT_TRUE(sameBits(s.second.download(), out.download())) << z.w << "x" << z.h;
  }
  EXPECT_EQ(tex_im.array, nullptr);
}

TEST(WarpMotion, ThreadCountDoesNotChangeTheResult) {
  Scene s(641, 479, 3);
  s.u.fillRandom(9, -20, 20);
  s.v.fillRandom(10, -20, 20);
  const int threads = trl::device::threadCount();
  trl::device::setThreadCount(1);
  s.warp();
  const std::vector<float> out1 = s.out.download(), mask1 = s.mask.download();
  trl::device::setThreadCount(std::max(threads, 4));
  s.warp();
  trl::device::setThreadCount(threads);
  EXPECT_TRUE(sameBits(s.out.download(), out1));
  EXPECT_TRUE(sameBits(s.mask.download(), mask1));
}

TEST(Textures, ConstructionDefaults) {
  for (const textureReference* t :
       {static_cast<textureReference*>(&tex_frame1), static_cast<textureReference*>(&tex_frame2)}) {
    EXPECT_EQ(t->normalized.load(), 0);
    EXPECT_EQ(t->filterMode.load(), cudaFilterModePoint);
    for (const auto& mode : t->addressMode) EXPECT_EQ(mode.load(), cudaAddressModeClamp);
    EXPECT_EQ(t->channelDesc.x, 32);
    EXPECT_EQ(t->channelDesc.y + t->channelDesc.z + t->channelDesc.w, 0);
    EXPECT_EQ(t->channelDesc.f, cudaChannelFormatKindFloat);
    EXPECT_EQ(t->array.load(), nullptr);
  }
  EXPECT_EQ(tex_im.normalized.load(), 0);
}

using WarpMotionFailureTest = ::testing::Test;

TEST_F(WarpMotionFailureTest, FailuresThrow) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Scene s(8, 6, 3);
  const std::string call = "^Cuda error in file 'gpu/OpticalFlowGPU_warp.cpp' in line [0-9]+ : ";
  EXPECT_TRUE(trl::testing::failsOnDevice(
      [&] {
        gWarpMotion(s.out.data(), s.u.data(), s.v.data(), s.second.data(), s.first.data(), 0,
                    s.mask.data(), 6, 8, s.first.pitch());
      },
      call + "invalid argument\\.\n$"));
  // A second image outside device memory: the copy into the array fails.
  std::vector<float> host(size_t(s.first.pitch()) * 18);
  EXPECT_TRUE(trl::testing::failsOnDevice(
      [&] {
        gWarpMotion(s.out.data(), s.u.data(), s.v.data(), host.data(), s.first.data(), 3,
                    s.mask.data(), 6, 8, s.first.pitch());
      },
      call + "invalid argument\\.\n$"));
  // An error left pending by earlier work surfaces at the checkpoint.
  EXPECT_TRUE(trl::testing::failsOnDevice(
      [&] {
        cudaConfigureCall(dim3(0, 1), pixelBlock());
        s.warp();
      },
      "^Cuda error: warp over in file 'gpu/OpticalFlowGPU_warp.cpp' in line [0-9]+ : "
      "invalid configuration argument\\.\n$"));
}

}  // namespace
