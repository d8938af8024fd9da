// Tap makers: counts, normalisation, orientation of the derivative.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "gpu/Filters.h"
#include "gpu/OpticalFlowGPU_conventions.h"

namespace {

// Sigma 1 gives 6, raised to 7; sigma 1.2 gives 7.2, cut to 7. Zero, negative and NaN sigmas fall
// back to one tap.
TEST(TapMakers, CountIsTruncatedSixSigmaMadeOdd) {
  const struct {
    float sigma;
    int count;
  } cases[] = {{0.5f, 3}, {1.0f, 7},  {4.0f, 25},
               {1.2f, 7}, {1.5f, 9},  {0.1f, 1},
               {0.0f, 1}, {-2.0f, 1}, {std::numeric_limits<float>::quiet_NaN(), 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sigma);
    // Starting at -1, no valid count, exposes a maker that leaves its output unset.
    int n = -1, m = -1;
    std::unique_ptr<float[]> g(GaussianFilterCreate(c.sigma, n));
    std::unique_ptr<float[]> d(GaussianDerivativeFilterCreate(c.sigma, m));
    EXPECT_EQ(n, c.count);
    EXPECT_EQ(m, c.count);
  }
}

TEST(TapMakers, GaussianTapsAreNormalisedSamples) {
  int n = 0;
  std::unique_ptr<float[]> taps(GaussianFilterCreate(1.0f, n));
  ASSERT_EQ(n, 7);
  float sum = 0.0f;
  for (int i = 0; i < n; ++i) sum += gauss(float(i - 3), 1.0f);
  // Exact equality holds only if the maker adds its samples in the same order, as float rounding
  // depends on it.
  for (int i = 0; i < n; ++i) EXPECT_EQ(taps[i], gauss(float(i - 3), 1.0f) / sum) << i;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(taps[i], taps[6 - i]);
  // A single tap is the identity.
  std::unique_ptr<float[]> one(GaussianFilterCreate(0.1f, n));
  EXPECT_EQ(one[0], 1.0f);
}

TEST(TapMakers, DerivativeRisesToTheRight) {
  int n = 0;
  std::unique_ptr<float[]> taps(GaussianDerivativeFilterCreate(1.0f, n));
  ASSERT_EQ(n, 7);
  float absSum = 0.0f;
  for (int i = 0; i < n; ++i) absSum += std::fabs(taps[i]);
  // Opposite taps cancel, so a plain sum would be zero; the absolute values are what add up to 1.
  EXPECT_NEAR(absSum, 1.0f, 1e-6f);
  EXPECT_EQ(taps[3], 0.0f);
  for (int i = 0; i < 3; ++i) {
    EXPECT_LT(taps[i], 0.0f);
    EXPECT_EQ(taps[6 - i], -taps[i]);
  }
  float raw = 0.0f;
  for (int i = 0; i < n; ++i) raw += std::fabs(gauss_derivative(float(3 - i), 1.0f));
  // Tap i samples the derivative at 3 - i, so tap 4 takes it at -1, where it is positive.
  EXPECT_EQ(taps[4], gauss_derivative(-1.0f, 1.0f) / raw);
}

}  // namespace
