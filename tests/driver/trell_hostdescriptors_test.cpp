// Host descriptors and confidence: orientation bins of ramps, the end-bin wrap, flat images,
// the smaller eigenvalue, edge strength of a known row, host against device descriptors on the
// interior, and the diagnostics' lines.
#include "driver/trell_hostdescriptors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "matching/HOGMatch_descriptors.h"
#include "scene/scene.h"

namespace {

constexpr int kBins = 15;

// f = a x + b y in every one of three channels.
CTensor<float> ramp(int w, int h, float a, float b) {
  CTensor<float> image(w, h, 3);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) image(x, y, c) = a * x + b * y + 10.0f * c;
  return image;
}

int lineCount(const std::string& s) {
  return int(std::count(s.begin(), s.end(), '\n'));
}

TEST(HostDescriptors, OrientationTapsAreTheDeviceTaps) {
  float taps[3];
  trl::driver::orientationTaps(taps);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(taps[k], kOrientationTaps[k]) << k;
}

TEST(HostDescriptors, RampsFallIntoTheBinOfTheirOrientation) {
  // Interior pixels of a ramp see one gradient (a, b): its three channels put 3 |g| into one
  // bin, which the bin smoothing spreads over its neighbours with the taps.
  struct Case {
    float a, b;
    int bin;  // (atan2(b, a) + pi) * 15 / 2pi, truncated
  };
  const Case cases[] = {{1, 0, 7},     // theta = 0: s k = 7.5
                        {0, 1, 11},    // pi / 2: 11.25
                        {0, -2, 3},    // -pi / 2: 3.75
                        {1, 1, 9},     // pi / 4: 9.375
                        {-1, -3, 2}};  // -1.89 rad: 2.99
  float t[3];
  trl::driver::orientationTaps(t);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + "," + std::to_string(c.b));
    CTensor<float> image = ramp(24, 20, c.a, c.b), hog;
    computeHOG(image, hog);
    ASSERT_EQ(hog.zSize(), kBins);
    const float m = 3.0f * std::sqrt(c.a * c.a + c.b * c.b);
    for (int b = 0; b < kBins; ++b) {
      const float expected = b == c.bin       ? m * t[1]
                             : b == c.bin - 1 ? m * t[2]
                             : b == c.bin + 1 ? m * t[0]
                                              : 0.0f;
      EXPECT_NEAR(hog(12, 10, b), expected, 1e-5f * m) << "bin " << b;
    }
  }
}

TEST(HostDescriptors, EnergyInTheLastBinWrapsIntoTheFirst) {
  float t[3];
  trl::driver::orientationTaps(t);
  const float e = 8.0f;
  CTensor<float> hog(2, 1, kBins, 0.0f);
  hog(0, 0, 14) = e;
  hog(1, 0, 0) = e;
  trl::driver::smoothOrientationBins(hog);
  const double t0 = t[0], t1 = t[1], t2 = t[2];
  // Energy in bin 14: the mirrored filter keeps (t1 + t2) e in 14, the wrap hands t0 of it to 0.
  EXPECT_FLOAT_EQ(hog(0, 0, 13), float(t2 * e));
  EXPECT_FLOAT_EQ(hog(0, 0, 14), float((1 - t0) * (t1 + t2) * e));
  EXPECT_FLOAT_EQ(hog(0, 0, 0), float(t0 * (t1 + t2) * e));
  // Energy in bin 0: (t0 + t1) e stays, t2 (t0 + t1) e reaches 14, t0 e reaches 1.
  EXPECT_FLOAT_EQ(hog(1, 0, 0), float((1 - t0) * (t0 + t1) * e));
  EXPECT_FLOAT_EQ(hog(1, 0, 14), float(t2 * (t0 + t1) * e));
  EXPECT_FLOAT_EQ(hog(1, 0, 1), float(t0 * e));
  for (int b = 2; b < 13; ++b) EXPECT_EQ(hog(0, 0, b) + hog(1, 0, b), 0.0f) << b;
}

TEST(HostDescriptors, FlatImagesGiveZeros) {
  CTensor<float> image(30, 17, 3, 42.0f), hog;
  CMatrix<float> conf;
  computeHOG(image, hog);
  computeConfidence(image, image, conf);
  ASSERT_EQ(hog.xSize(), 30);
  ASSERT_EQ(conf.ySize(), 17);
  for (int i = 0; i < hog.size(); ++i) ASSERT_EQ(hog[i], 0.0f);
  for (int i = 0; i < conf.size(); ++i) ASSERT_EQ(conf[i], 0.0f);
  EXPECT_EQ(edgeStrength(image), 0.0f);
}

TEST(HostConfidence, SmallerEigenvalueVanishesOnEdgesAndPeaksAtCorners) {
  // A ramp has one gradient direction everywhere: the smaller eigenvalue is 0 up to the
  // rounding of m - sqrt(m * m) (m about 6, mag about 3.5).
  CTensor<float> slope = ramp(32, 24, 2, 0);
  CMatrix<float> conf;
  computeConfidence(slope, slope, conf);
  for (int i = 0; i < conf.size(); ++i) ASSERT_NEAR(conf[i], 0.0f, 1e-5f) << i;

  // A bright square: its corner scores far above the middle of its edge.
  CTensor<float> square(64, 64, 3, 0.0f);
  for (int c = 0; c < 3; ++c)
    for (int y = 20; y < 44; ++y)
      for (int x = 20; x < 44; ++x) square(x, y, c) = 100.0f;
  computeConfidence(square, square, conf);
  EXPECT_GT(conf(20, 20), 5.0f * conf(32, 20));
  for (int i = 0; i < conf.size(); ++i) ASSERT_TRUE(std::isfinite(conf[i])) << i;
}

TEST(HostConfidence, NoNaNOnARandomTexture) {
  const trl::tools::Scene scene = trl::tools::makeScene({96, 80, 3, 1});
  CTensor<float> image(scene.image1);
  CMatrix<float> conf;
  computeConfidence(image, image, conf);
  for (int i = 0; i < conf.size(); ++i) ASSERT_TRUE(std::isfinite(conf[i])) << i;
}

TEST(EdgeStrength, KnownRow) {
  // f = (0, 2, 4): mirrored central differences (1, 2, 1), so gmax = 2 and gmean = 4 / 3;
  // e = (0.7 * 2 + 0.3 * 4 / 3) / 100 = 0.018.
  CTensor<float> row(3, 1, 1);
  row[0] = 0, row[1] = 2, row[2] = 4;
  EXPECT_FLOAT_EQ(edgeStrength(row), 0.018f * 0.018f);
}

TEST(HostDescriptors, AgreeWithTheDeviceOnTheInteriorBins) {
  // The two differ in the orientation arithmetic (a gradient on a bin boundary may fall on
  // either side) and in how the end bins 0 and 14 are smoothed; bins 1 ... 13 at pixels away
  // from the border otherwise hold the same sums, formed in a different order.
  const trl::tools::Scene scene = trl::tools::makeScene({200, 150, 7, 2});
  CTensor<float> image(scene.image1), host;
  computeHOG(image, host);
  const int w = image.xSize(), h = image.ySize();
  std::vector<float> device(size_t(kBins) * w * h);
  testing::internal::CaptureStdout();
  ComputeHOGGPU(image.data(), device.data(), 3, w, h);
  testing::internal::GetCapturedStdout();

  int compared = 0, off = 0;
  float scale = 0;
  for (int i = 0; i < host.size(); ++i) scale = std::max(scale, host[i]);
  for (int b = 1; b < kBins - 1; ++b) {
    for (int y = 8; y < h - 8; ++y) {
      for (int x = 8; x < w - 8; ++x) {
        const float hv = host(x, y, b), dv = device[(size_t(b) * h + y) * w + x];
        ++compared;
        if (std::fabs(hv - dv) > 1e-5f * scale) ++off;
      }
    }
  }
  ASSERT_GT(scale, 0.0f);
  // Boundary flips are rare: a handful of pixels whose pooling box holds one.
  EXPECT_LT(off, compared / 1000) << off << " of " << compared;
}

TEST(Diagnostics, HOGCheckAndConfCheckLines) {
  const trl::tools::Scene scene = trl::tools::makeScene({160, 160, 5, 1});
  testing::internal::CaptureStdout();
  HOGCheck(scene.image1);
  std::string out = testing::internal::GetCapturedStdout();
  // 15 pixel lines, the block header, 9 + 1 host lines, a sum, 9 device lines, a sum (and the
  // device wrapper's own line).
  EXPECT_EQ(out.find("hog end\n108 108 0 "), 0u) << out.substr(0, 200);
  EXPECT_NE(out.find("\n108 108 5\n"), std::string::npos);
  EXPECT_EQ(lineCount(out), 15 + 1 + 10 + 1 + 9 + 1 + 1);
  EXPECT_NE(out.find("\n\nsum = "), std::string::npos);

  testing::internal::CaptureStdout();
  confCheck(scene.image1);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(lineCount(out), 7 + 1 + 7 + 1);
  EXPECT_NE(out.find("\nsums (cpu,gpu) = "), std::string::npos);

  // Images too small for the fixed pixels print only what they hold.
  const trl::tools::Scene small = trl::tools::makeScene({60, 50, 5, 1});
  testing::internal::CaptureStdout();
  HOGCheck(small.image1);
  confCheck(small.image1);
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("108 108"), std::string::npos);
  EXPECT_NE(out.find("sums (cpu,gpu) = "), std::string::npos);
}

}  // namespace
