// The edge-aware interpolation of matches on small fixtures with known answers: an affine
// motion is recovered exactly, a motion boundary along an image edge stays sharp, an outlier is
// dropped, bad settings are refused, and the values do not depend on the thread count.
#include "interpolate/interpolate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>

#include "device/parallel.h"

namespace {

using trl::interpolate::interpolateMatches;
using trl::interpolate::InterpolateSettings;
using trl::interpolate::vetMatches;
using trl::matching::Correspondence;
using trl::matching::Correspondences;

CTensor<float> flatImage(int width, int height) {
  return CTensor<float>(width, height, 3, 100.0f);
}

// Left of `edge` the image is dark, from it on bright.
CTensor<float> stepImage(int width, int height, int edge) {
  CTensor<float> image(width, height, 3, 40.0f);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < height; ++y)
      for (int x = edge; x < width; ++x) image(x, y, c) = 210.0f;
  return image;
}

Correspondence moved(float x, float y, float u, float v) {
  return {x, y, x + u, y + v, 0.0f};
}

// A matches grid every `step` pixels from (2, 2), each moving by motion(x, y).
template <class Motion>
Correspondences gridMatches(int width, int height, int step, Motion motion) {
  Correspondences m;
  for (int y = 2; y < height; y += step)
    for (int x = 2; x < width; x += step) {
      const auto [u, v] = motion(float(x), float(y));
      m.push_back(moved(float(x), float(y), u, v));
    }
  return m;
}

TEST(Interpolate, AnAffineMotionIsRecoveredExactlyFromAFewMatches) {
  auto affine = [](float x, float y) {
    return std::pair{1.5f + 0.02f * x - 0.01f * y, -2.0f + 0.015f * x + 0.03f * y};
  };
  // Twelve matches scattered over a 61 x 47 image (odd sizes, no grid).
  const float points[12][2] = {{3, 4},   {20, 2}, {41, 7},  {58, 3},  {9, 22},  {30, 20},
                               {52, 25}, {2, 44}, {18, 38}, {35, 45}, {47, 40}, {59, 46}};
  Correspondences matches;
  for (const auto& p : points) {
    const auto [u, v] = affine(p[0], p[1]);
    matches.push_back(moved(p[0], p[1], u, v));
  }
  const CTensor<float> flow = interpolateMatches(flatImage(61, 47), matches);
  ASSERT_EQ(flow.xSize(), 61);
  ASSERT_EQ(flow.zSize(), 2);
  for (int y = 0; y < 47; ++y)
    for (int x = 0; x < 61; ++x) {
      const auto [u, v] = affine(float(x), float(y));
      ASSERT_NEAR(flow(x, y, 0), u, 1e-3) << x << ", " << y;
      ASSERT_NEAR(flow(x, y, 1), v, 1e-3) << x << ", " << y;
    }
}

TEST(Interpolate, AMotionBoundaryAlongAnImageEdgeStaysSharp) {
  // Two translations meeting at the image's edge at x = 33; matches every 4 px on both sides.
  constexpr int kWidth = 67, kHeight = 41, kEdge = 33;
  const float left[2] = {6.0f, 1.0f}, right[2] = {-4.0f, -2.0f};
  const Correspondences matches = gridMatches(kWidth, kHeight, 4, [&](float x, float) {
    return x < kEdge ? std::pair{left[0], left[1]} : std::pair{right[0], right[1]};
  });
  const CTensor<float> flow = interpolateMatches(stepImage(kWidth, kHeight, kEdge), matches);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const float* want = x < kEdge ? left : right;
      ASSERT_NEAR(flow(x, y, 0), want[0], 0.05) << x << ", " << y;
      ASSERT_NEAR(flow(x, y, 1), want[1], 0.05) << x << ", " << y;
    }
  // Without the edge the same matches blend across the boundary.
  const CTensor<float> blind = interpolateMatches(flatImage(kWidth, kHeight), matches);
  EXPECT_GT(
      std::fabs(blind(kEdge - 1, 20, 0) - left[0]) + std::fabs(blind(kEdge, 20, 0) - right[0]),
      0.5);
}

TEST(Interpolate, AnOutlierIsDroppedAndTheRestKept) {
  Correspondences matches = gridMatches(53, 37, 5, [](float, float) {
    return std::pair{3.0f, -2.0f};
  });
  const size_t wrong = matches.size() / 2;
  matches[wrong].x2 = matches[wrong].x1 + 40.0f;
  matches[wrong].y2 = matches[wrong].y1 + 25.0f;
  const CTensor<float> image = flatImage(53, 37);

  const Correspondences kept = vetMatches(image, matches);
  ASSERT_EQ(kept.size(), matches.size() - 1);
  for (const Correspondence& c : kept) EXPECT_FLOAT_EQ(c.x2 - c.x1, 3.0f);

  const CTensor<float> flow = interpolateMatches(image, matches);
  for (int i = 0; i < flow.planeSize(); ++i) {
    ASSERT_NEAR(flow.plane(0)[i], 3.0f, 1e-4);
    ASSERT_NEAR(flow.plane(1)[i], -2.0f, 1e-4);
  }
}

TEST(Interpolate, NoUsableMatchGivesZeroFlow) {
  const float nan = std::nanf("");
  // Outside the image, and non-finite.
  const Correspondences matches = {moved(-3, 5, 1, 1), moved(5, 40, 1, 1), {nan, 3, 4, 5, 0}};
  const CTensor<float> flow = interpolateMatches(flatImage(31, 29), matches);
  for (int i = 0; i < flow.size(); ++i) ASSERT_EQ(flow.data()[i], 0.0f);
  EXPECT_TRUE(vetMatches(flatImage(31, 29), matches).empty());
}

TEST(Interpolate, SettingsOutOfRangeAreRefused) {
  const CTensor<float> image = flatImage(31, 29);
  auto with = [](auto change) {
    InterpolateSettings s;
    change(s);
    return s;
  };
  const InterpolateSettings bad[] = {
      with([](InterpolateSettings& s) { s.neighbours = 0; }),
      with([](InterpolateSettings& s) { s.distanceScale = 0; }),
      with([](InterpolateSettings& s) { s.distanceScale = std::nanf(""); }),
      with([](InterpolateSettings& s) { s.edgeWeight = -1; }),
      with([](InterpolateSettings& s) { s.minAffineMatches = 2; }),
      with([](InterpolateSettings& s) { s.vetAbsolute = -1; }),
  };
  for (const InterpolateSettings& s : bad)
    EXPECT_THROW(interpolateMatches(image, {moved(3, 3, 1, 1)}, s), std::invalid_argument);
  EXPECT_THROW(interpolateMatches(CTensor<float>(), {}), std::invalid_argument);
}

TEST(Interpolate, OneAndSeveralThreadsGiveTheSameBits) {
  // A textured image and noisy matches of a smooth motion, a few of them wrong.
  constexpr int kWidth = 131, kHeight = 97;
  std::mt19937 random(7);
  std::uniform_real_distribution<float> grey(0.0f, 255.0f), noise(-0.5f, 0.5f), wild(-30, 30);
  CTensor<float> image(kWidth, kHeight, 3);
  for (int i = 0; i < image.size(); ++i) image.data()[i] = grey(random);
  Correspondences matches = gridMatches(kWidth, kHeight, 4, [&](float x, float y) {
    return std::pair{5.0f * std::sin(0.05f * x) + noise(random), 0.03f * y + noise(random)};
  });
  for (size_t i = 0; i < matches.size(); i += 17) matches[i].x2 += wild(random);
  CTensor<float> results[3];
  const int threads[3] = {1, 3, trl::device::availableCpus()};
  for (int k = 0; k < 3; ++k) {
    const trl::device::ScopedThreadCount scoped(threads[k]);
    results[k] = interpolateMatches(image, matches);
  }
  const size_t bytes = sizeof(float) * size_t(results[0].size());
  EXPECT_EQ(std::memcmp(results[0].data(), results[1].data(), bytes), 0);
  EXPECT_EQ(std::memcmp(results[0].data(), results[2].data(), bytes), 0);
}

}  // namespace
