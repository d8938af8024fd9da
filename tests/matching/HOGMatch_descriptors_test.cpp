// Descriptor field: the bin of single gradients, the circular bin smoothing, box pooling with
// replicated borders, channel accumulation, the host wrapper and thread independence.
#include "matching/HOGMatch_descriptors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "device/parallel.h"
#include "gpu/OpticalFlowGPU_conventions.h"
#include "support/device_failure.h"
#include "tests/gpu/gpu_plane.h"

using namespace trl::device;
using trl::test::GpuPlane;

namespace {

constexpr int kBins = 15;
const float t0 = kOrientationTaps[0], t1 = kOrientationTaps[1], t2 = kOrientationTaps[2];

// One gradient per column of a 1-row plane, the bin it must land in, and its magnitude.
struct GradientCase {
  const char* name;
  float gx, gy;
  int bin;
};

TEST(ComputeHOGKernel, SingleGradientsLandInTheirBin) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const GradientCase cases[] = {
      {"+x (theta 0)", 1.0f, 0.0f, 7},
      {"+y (theta pi/2, larger row)", 0.0f, 1.0f, 11},
      {"-y (theta -pi/2)", 0.0f, -1.0f, 3},
      {"diagonal +x +y", 1.0f, 1.0f, 9},
      {"-x with +0 (theta +pi wraps)", -1.0f, 0.0f, 0},
      {"-x with -0 (theta -pi)", -1.0f, -0.0f, 0},
      // atan2 gives 0.209439516, just above the exact boundary pi/15 of bin 8; the shortened
      // constants put it into bin 7.
      {"just above pi/15", 0.978147626f, 0.2079117f, 7},
      // A NaN gradient must stay inside the field.
      {"NaN", nan, 1.0f, 0},
  };
  ASSERT_GT(double(std::atan2(0.2079117f, 0.978147626f)), M_PI / 15.0);
  const int n = int(std::size(cases));
  const int width = n + 1;  // the last column has a zero gradient
  GpuPlane dx(width, 1), dy(width, 1), hist(width, 1, kBins);
  for (int x = 0; x < width; ++x) {
    dx.at(x, 0) = x < n ? cases[x].gx : 0.0f;
    dy.at(x, 0) = x < n ? cases[x].gy : -0.0f;
  }
  for (int b = 0; b < kBins; ++b)
    for (int x = 0; x < width; ++x) hist.at(x, b) = 0.0f;
  // Two launches, as for two channels: the magnitude is added twice.
  for (int launch = 0; launch < 2; ++launch) {
    ASSERT_EQ(cudaConfigureCall(pixelGrid(width, 1), pixelBlock()), cudaSuccess);
    computeHOG_kernel(dx.data(), dy.data(), hist.data(), kBins, 1, width, dx.pitch());
  }
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  for (int x = 0; x < n; ++x) {
    SCOPED_TRACE(cases[x].name);
    const float m = std::sqrt(cases[x].gx * cases[x].gx + cases[x].gy * cases[x].gy);
    for (int b = 0; b < kBins; ++b) {
      if (b != cases[x].bin)
        EXPECT_EQ(hist.at(x, b), 0.0f) << "bin " << b;
      else if (std::isnan(m))
        EXPECT_TRUE(std::isnan(hist.at(x, b)));
      else
        EXPECT_EQ(hist.at(x, b), m + m);
    }
  }
  for (int b = 0; b < kBins; ++b) EXPECT_EQ(hist.at(n, b), 0.0f) << "zero gradient, bin " << b;
  EXPECT_TRUE(hist.paddingUntouched());
}

// The fast bin agrees with the plain one everywhere: directions swept densely round the
// circle and across every bin boundary, random magnitudes from tiny to huge, the axes and
// zeros of both signs, and gradients that are not finite (which the fast path must hand on).
TEST(HogBinFast, AgreesWithPlainBinEverywhere) {
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<std::pair<float, float>> gradients;
  for (int i = 0; i < 400000; ++i) {
    const double angle = -M_PI + 2.0 * M_PI * i / 400000.0;
    const float scale = std::ldexp(1.0f, int(i % 60) - 30);
    gradients.push_back({float(std::cos(angle)) * scale, float(std::sin(angle)) * scale});
  }
  for (int k = 0; k <= kBins; ++k)  // a few hundred floats either side of each boundary
    for (int step = -300; step <= 300; ++step) {
      const float theta = float(-M_PI + 2.0 * M_PI * k / kBins) + float(step) * 2.4e-7f;
      gradients.push_back({std::cos(theta), std::sin(theta)});
    }
  for (int i = 0; i < 200000; ++i) gradients.push_back({unit(rng), unit(rng)});
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (float a : {0.0f, -0.0f, 1.0f, -1.0f, 1e-45f, -3e38f, inf, -inf, nan})
    for (float b : {0.0f, -0.0f, 1.0f, -1.0f, 1e-45f, 3e38f, inf, nan}) gradients.push_back({a, b});
  for (int nbins : {3, 15, 16, 360}) {
    const trl::matching::HogBinScale scale(nbins);
    int mismatches = 0;
    for (auto [gx, gy] : gradients)
      if (trl::matching::hogBinFast(gx, gy, nbins, scale) != trl::matching::hogBin(gx, gy, nbins))
        if (++mismatches < 5) ADD_FAILURE() << nbins << " bins: " << gx << ", " << gy;
    EXPECT_EQ(mismatches, 0) << nbins << " bins";
  }
}

TEST(ZFilterKernel, SmoothingWrapsRoundTheCircle) {
  ASSERT_EQ(cudaMemcpyToSymbol(devFilter, kOrientationTaps, sizeof(kOrientationTaps)), cudaSuccess);
  GpuPlane in(1, 1, kBins), out(1, 1, kBins);
  for (int b = 0; b < kBins; ++b) in.at(0, b) = b == 0 ? 1.0f : 0.0f;
  ASSERT_EQ(cudaConfigureCall(pixelGrid(1, 1), pixelBlock(), 3072), cudaSuccess);
  zFilter_kernel(in.data(), out.data(), kBins, nullptr, 3, 1, 1, in.pitch());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(out.at(0, 0), 0.5220114588737488f);
  EXPECT_EQ(out.at(0, 1), 0.2389942705631256f);
  EXPECT_EQ(out.at(0, 14), 0.2389942705631256f);
  for (int b = 2; b < 14; ++b) EXPECT_EQ(out.at(0, b), 0.0f) << "bin " << b;
}

// The row-wise kernel against the per-pixel function, on odd sizes and bin counts down to one
// (where the window wraps onto the same bins), padding untouched.
TEST(ZFilterKernel, RowPathMatchesPixelFunctionBitForBit) {
  const float taps[3] = {0.3f, 0.45f, 0.25f};  // asymmetric, so a swapped neighbour shows
  ASSERT_EQ(cudaMemcpyToSymbol(devFilter, taps, sizeof(taps)), cudaSuccess);
  for (int nbins : {1, 2, 3, 15}) {
    SCOPED_TRACE(nbins);
    const int width = 37, height = 21;
    GpuPlane in(width, height, nbins), out(width, height, nbins);
    in.fillRandom(7u + unsigned(nbins), 0.0f, 10.0f);
    ASSERT_EQ(cudaConfigureCall(pixelGrid(width, height), pixelBlock(), 3072), cudaSuccess);
    zFilter_kernel(in.data(), out.data(), nbins, nullptr, 3, height, width, in.pitch());
    std::vector<float> expected(size_t(in.pitch()) * height * nbins);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        trl::matching::zFilterPixel(x, y, in.data(), expected.data(), nbins, taps[0], taps[1],
                                    taps[2], height, width, in.pitch());
    for (int b = 0; b < nbins; ++b)
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
          ASSERT_EQ(out.at(x, b * height + y), expected[size_t(b * height + y) * in.pitch() + x])
              << x << "," << y << " bin " << b;
    EXPECT_TRUE(out.paddingUntouched());
  }
}

// Channel 0 rises by 2 per column, channel 1 by 3 per row, channel 2 is flat.
std::vector<float> rampImage(int width, int height) {
  std::vector<float> image(size_t(width) * height * 3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const size_t i = size_t(y) * width + x, plane = size_t(width) * height;
      image[i] = 2.0f * x;
      image[plane + i] = 3.0f * y;
      image[2 * plane + i] = 42.0f;
    }
  return image;
}

// Known field of the ramps: bin 7 (along +x) from channel 0 and bin 11 (along +y) from
// channel 1, spread to the neighbouring bins by the taps and box-averaged with the border
// replicated, which at a border pixel counts the border gradient (half the interior one) four
// times: (4 * g / 2 + 3 * g) / 7 = 5 g / 7.
TEST(GComputeHOG, RampsGiveKnownFieldPerChannelCount) {
  const int width = 29, height = 23;
  for (int channels : {1, 3}) {
    SCOPED_TRACE(channels);
    GpuPlane image(width, height, channels), hog(width, height, kBins);
    std::vector<float> values = rampImage(width, height);
    values.resize(size_t(width) * height * channels);
    image.upload(values);
    gComputeHOG(image.data(), hog.data(), channels, kBins, height, width, image.pitch());
    auto bin = [&](int b, int x, int y) { return hog.at(x, b * height + y); };
    auto near = [](float value, float expected) {
      return std::fabs(value - expected) <= 1e-5f * std::fabs(expected);
    };
    const float gy = channels > 1 ? 3.0f : 0.0f;
    const int xi = 14, yi = 11;  // interior
    EXPECT_TRUE(near(bin(7, xi, yi), t1 * 2.0f)) << bin(7, xi, yi);
    EXPECT_TRUE(near(bin(6, xi, yi), t2 * 2.0f));
    EXPECT_TRUE(near(bin(8, xi, yi), t0 * 2.0f));
    EXPECT_TRUE(near(bin(11, xi, yi), t1 * gy));
    EXPECT_TRUE(near(bin(10, xi, yi), t2 * gy));
    EXPECT_TRUE(near(bin(12, xi, yi), t0 * gy));
    EXPECT_TRUE(near(bin(7, 0, yi), t1 * 2.0f * 5.0f / 7.0f)) << bin(7, 0, yi);
    EXPECT_TRUE(near(bin(7, width - 1, yi), t1 * 2.0f * 5.0f / 7.0f));
    EXPECT_TRUE(near(bin(11, xi, 0), t1 * gy * 5.0f / 7.0f)) << bin(11, xi, 0);
    for (int b : {0, 1, 2, 3, 4, 5, 9, 13, 14})
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) ASSERT_EQ(bin(b, x, y), 0.0f) << x << "," << y << " " << b;
  }
}

// The fused sweeps against the plain launch sequence, bit for bit: a random image (every
// orientation), an image whose gradients lie on bin boundaries (strips of 4 rows, each a ramp
// rising along one boundary direction), exact zeros
// and odd sizes with one and three channels.
TEST(GComputeHOG, FusedPathMatchesLaunchSequenceBitForBit) {
  struct Case {
    int width, height, channels;
    bool boundaries;
  };
  for (const Case c : {Case{37, 29, 3, false}, Case{64, 17, 1, true}, Case{101, 83, 3, true}}) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "x" << c.channels);
    std::vector<float> values =
        GpuPlane::randomValues(size_t(c.width) * c.height * c.channels, 23u, 0.0f, 255.0f);
    if (c.boundaries)
      for (int ch = 0; ch < c.channels; ++ch)
        for (int y = 0; y < c.height; ++y)
          for (int x = 0; x < c.width; ++x) {
            const double angle = -M_PI + 2.0 * M_PI * ((y / 4 + ch) % kBins) / kBins;
            const float v = float(std::cos(angle) * x + std::sin(angle) * y);
            values[(size_t(ch) * c.height + y) * c.width + x] = (x % 11 == 0) ? 5.0f : v;
          }
    GpuPlane image(c.width, c.height, c.channels);
    GpuPlane fused(c.width, c.height, kBins), plain(c.width, c.height, kBins);
    image.upload(values);
    gComputeHOG(image.data(), fused.data(), c.channels, kBins, c.height, c.width, image.pitch());
    trl::matching::gComputeHOGReference(image.data(), plain.data(), c.channels, kBins, c.height,
                                        c.width, image.pitch());
    EXPECT_EQ(fused.download(), plain.download());
    EXPECT_TRUE(fused.paddingUntouched());
  }
}

TEST(GComputeHOG, ConstantImageGivesZeroField) {
  const int width = 21, height = 18;
  GpuPlane image(width, height, 3), hog(width, height, kBins);
  image.upload(std::vector<float>(size_t(width) * height * 3, 7.5f));
  gComputeHOG(image.data(), hog.data(), 3, kBins, height, width, image.pitch());
  for (float v : hog.download()) ASSERT_EQ(v, 0.0f);
  EXPECT_TRUE(hog.paddingUntouched());
}

TEST(GComputeHOG, SameFieldWithOneAndFourThreads) {
  const int width = 133, height = 79;  // above the size that runs on the calling thread
  GpuPlane image(width, height, 3), one(width, height, kBins), four(width, height, kBins);
  image.fillRandom(11u, 0.0f, 255.0f);
  const int saved = trl::device::threadCount();
  trl::device::setThreadCount(1);
  gComputeHOG(image.data(), one.data(), 3, kBins, height, width, image.pitch());
  trl::device::setThreadCount(4);
  gComputeHOG(image.data(), four.data(), 3, kBins, height, width, image.pitch());
  trl::device::setThreadCount(saved);
  EXPECT_EQ(one.download(), four.download());
}

TEST(ComputeHOGGPU, PackedWrapperGivesTheDeviceFieldAndSaysSo) {
  const int width = 26, height = 19;
  GpuPlane image(width, height, 3), hog(width, height, kBins);
  const std::vector<float> values =
      GpuPlane::randomValues(size_t(width) * height * 3, 5u, 0.0f, 100.0f);
  image.upload(values);
  gComputeHOG(image.data(), hog.data(), 3, kBins, height, width, image.pitch());
  std::vector<float> host(values), packed(size_t(width) * height * kBins, -1.0f);
  const size_t allocations = liveAllocationCount();
  testing::internal::CaptureStdout();
  ComputeHOGGPU(host.data(), packed.data(), 3, width, height);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "hog end\n");
  EXPECT_EQ(packed, hog.download());
  EXPECT_EQ(liveAllocationCount(), allocations);
}

using GComputeHOGFailureTest = ::testing::Test;

TEST_F(GComputeHOGFailureTest, PendingErrorThrowsAtTheGradientCheckpoint) {
  EXPECT_TRUE(trl::testing::failsOnDevice(
      [&] {
        GpuPlane hog(16, 16, kBins);
        cudaConfigureCall(dim3(0), dim3(16, 16));  // leaves an invalid configuration pending
        gComputeHOG(nullptr, hog.data(), 0, kBins, 16, 16, hog.pitch());
      },
      "^Cuda error: compute hog only in file 'matching/HOGMatch_descriptors\\.cpp' in line "
      "[0-9]+ : .*\\.\n$"));
}

}  // namespace
