// Filter kernels: Gaussian radius, taps and normalisation; derivative taps; rejected sizes.
#include "filters/CFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

namespace {

// Each row gives a sigma and precision with the kernel expected from them; the loop below checks
// size, centre, mirror symmetry, a strict rise to the centre and unit sum for every row, and
// single taps only where they are listed.
struct SmoothCase {
  float sigma, precision;
  int size;
  std::vector<float> taps;  // from the lowest offset; empty: not checked
  float tolerance;
};

TEST(CSmooth, RadiusTapsAndNormalisation) {
  const SmoothCase cases[] = {
      {1.0f, 2.0f, 5, {0.0545f, 0.2442f, 0.4026f, 0.2442f, 0.0545f}, 5e-5f},
      {0.5f, 2.0f, 3, {}, 0},
      // The orientation filter of the host descriptors, known to the last bit.
      {0.8f, 1.0f, 3, {0.2389942705631256f, 0.5220114588737488f, 0.2389942705631256f}, 0},
      {2.3f, 3.0f, 15, {}, 0},     // ceil(6.9) = 7
      {0.0f, 3.0f, 1, {1.0f}, 0},  // no Gaussian: identity
      {-1.0f, 3.0f, 1, {1.0f}, 0},
      {1.0f, -2.0f, 1, {1.0f}, 1e-7f},  // negative precision: the centre tap alone, g * (1/g)
  };
  for (const SmoothCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "sigma " << c.sigma << " precision " << c.precision);
    const CSmooth<float> g(c.sigma, c.precision);
    // Fatal on mismatch, because the reads below index up to the expected size.
    ASSERT_EQ(g.size(), c.size);
    EXPECT_EQ(g.delta(), c.size / 2);
    float sum = 0;
    for (int k = 0; k < g.size(); ++k) {
      EXPECT_EQ(g[k], g[g.size() - 1 - k]) << k;
      // Checking the rising half is enough, since the symmetry check covers the other.
      if (k > 0 && k <= g.delta()) {
        EXPECT_LT(g[k - 1], g[k]);
      }
      sum += g[k];
    }
    EXPECT_NEAR(sum, 1.0f, 1e-6f);
    // A tolerance of 0 demands exact equality.
    for (std::size_t k = 0; k < c.taps.size(); ++k) EXPECT_NEAR(g[k], c.taps[k], c.tolerance) << k;
  }
}

TEST(CDerivative, TapsOfSizesThreeAndFive) {
  const CDerivative<float> d3(3);
  ASSERT_EQ(d3.size(), 3);
  EXPECT_EQ(d3.delta(), 1);
  EXPECT_EQ(d3[0], -0.5f);
  EXPECT_EQ(d3[1], 0.0f);
  EXPECT_EQ(d3[2], 0.5f);

  const CDerivative<float> d5(5);
  ASSERT_EQ(d5.size(), 5);
  EXPECT_EQ(d5.delta(), 2);
  // On a ramp of slope 1 these give -2/12 + 8/12 + 8/12 - 2/12 = 1.
  const float taps[] = {0.083333336f, -0.6666667f, 0.0f, 0.6666667f, -0.083333336f};
  for (int k = 0; k < 5; ++k) EXPECT_EQ(d5[k], taps[k]) << k;
}

TEST(CDerivative, OtherSizesAreRejected) {
  // 7 shows that being odd is not enough. The braces matter: with parentheses the statement would
  // declare a new variable named size.
  for (int size : {-1, 0, 1, 2, 4, 7})
    EXPECT_THROW(CDerivative<float>{size}, std::invalid_argument);
}

TEST(CFilter, CopiesKeepTapsAndCentre) {
  // Centre 3 differs from 4 / 2, so a copy that recomputed it would fail.
  CFilter<float> f(4, 3, 0.25f);
  CFilter<float> copy = f;
  // Written after copying, so shared storage would show up in copy[0].
  f[0] = 9.0f;
  EXPECT_EQ(copy.size(), 4);
  EXPECT_EQ(copy.delta(), 3);
  EXPECT_EQ(copy[0], 0.25f);
  const CSmooth<float> g(1.0f, 2.0f);
  CFilter<float> assigned;
  assigned = g;
  EXPECT_EQ(assigned.delta(), 2);
  EXPECT_EQ(assigned[2], g[2]);
}

}  // namespace
