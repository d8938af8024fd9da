// Error measures: angularError on space-time vectors with its unknown-vector
// rule (|component| > 1e9), aae with its signed rule and full-count divisor.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "flow/COpticFlowPart.h"

namespace {

// Flow of n x 1 pixels from (u, v) pairs.
CTensor<float> field(const std::vector<std::pair<float, float>>& vectors) {
  CTensor<float> flow(static_cast<int>(vectors.size()), 1, 2);
  for (int x = 0; x < flow.xSize(); ++x) {
    flow(x, 0, 0) = vectors[x].first;
    flow(x, 0, 1) = vectors[x].second;
  }
  return flow;
}

// Each flow vector is extended to (u, v, 1) before the angle is taken. For (1,0) against (0,1) the
// dot product is 1 and both lengths are sqrt(2), so the cosine is 1/2 and the angle 60 degrees.
// Zero against (1,0) gives 1/sqrt(2), hence 45.
TEST(AngularError, KnownAngles) {
  struct Case {
    const char* what;
    std::vector<std::pair<float, float>> flow, reference;
    double degrees;
  };
  // Unknown reference pixels leave both the sum and the divisor: 60 degrees plus one unknown pixel
  // stays 60, whereas a known exact pixel halves it to 30. The limit is strict, so a component of
  // exactly 1e9 still counts.
  const Case cases[] = {
      {"equal", {{1, 2}, {-3, 0.5f}, {0, 0}}, {{1, 2}, {-3, 0.5f}, {0, 0}}, 0},
      // the extra 1 of the space-time vector: 60 degrees, not 90
      {"(1,0) against (0,1)", {{1, 0}}, {{0, 1}}, 60},
      {"zero against (1,0)", {{0, 0}}, {{1, 0}}, 45},
      {"mean over two", {{1, 0}, {5, 5}}, {{0, 1}, {5, 5}}, 30},
      {"(2e9,0) unknown", {{1, 0}, {7, 7}}, {{0, 1}, {2e9f, 0}}, 60},
      {"(-2e9,0) unknown too", {{1, 0}, {7, 7}}, {{0, 1}, {-2e9f, 0}}, 60},
      {"(0,-2e9) unknown too", {{1, 0}, {7, 7}}, {{0, 1}, {0, -2e9f}}, 60},
      {"1e9 itself is known", {{1e9f, 0}}, {{1e9f, 0}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CTensor<float> flow = field(c.flow);
    CTensor<float> reference = field(c.reference);
    EXPECT_NEAR(COpticFlow::angularError(flow, reference), c.degrees, 1e-4);
  }
}

// With no pixel to average there is no meaningful mean, and the result is NaN instead of a
// misleading 0. An empty pair takes the same route and is not rejected.
TEST(AngularError, NoKnownPixelGivesNaN) {
  CTensor<float> flow = field({{1, 0}});
  CTensor<float> unknown = field({{3e9f, 0}});
  EXPECT_TRUE(std::isnan(COpticFlow::angularError(flow, unknown)));
  CTensor<float> empty;
  EXPECT_TRUE(std::isnan(COpticFlow::angularError(empty, empty)));
}

// Using the flow's width 2 to index the reference would turn pixel (0, 1) into element 2, which is
// the reference's (2, 0) with its value 1000. With the reference's own width 3 it is element 3, a
// zero, and the error stays exactly 0.
TEST(AngularError, LargerReferenceIsIndexedWithItsOwnExtents) {
  CTensor<float> flow(2, 2, 2, 0.0f);
  CTensor<float> reference(3, 2, 2, 0.0f);
  for (int y = 0; y < 2; ++y) reference(2, y, 0) = 1e3f;  // column outside the flow
  EXPECT_EQ(COpticFlow::angularError(flow, reference), 0);
}

// One reference lacks a column, one a row and one the v channel; the last call shows that the
// flow's channels are checked too.
TEST(AngularError, RejectsReferenceSmallerThanTheFlowOrSingleChannels) {
  CTensor<float> flow(3, 2, 2, 0.0f);
  CTensor<float> narrow(2, 2, 2, 0.0f), low(3, 1, 2, 0.0f), single(3, 2, 1, 0.0f);
  EXPECT_THROW(COpticFlow::angularError(flow, narrow), std::invalid_argument);
  EXPECT_THROW(COpticFlow::angularError(flow, low), std::invalid_argument);
  EXPECT_THROW(COpticFlow::angularError(flow, single), std::invalid_argument);
  EXPECT_THROW(COpticFlow::angularError(single, flow), std::invalid_argument);
}

// Here the plain directions of (u, v) are compared, so vector length does not matter. An unknown
// pixel adds nothing to the sum but stays in the divisor: (90 + 0) / 2 = 45.
TEST(Aae, DirectionDifferencesOverAllPixels) {
  // Directions 170 and -170 differ by 340 degrees when subtracted, but by 20 the short way round,
  // which is the expected result.
  const double c170 = std::cos(170 * M_PI / 180), s170 = std::sin(170 * M_PI / 180);
  struct Case {
    const char* what;
    std::vector<std::pair<float, float>> flow, reference;
    double degrees;
  };
  const Case cases[] = {
      {"equal directions, other lengths", {{1, 1}, {-2, 0}}, {{3, 3}, {-0.5f, 0}}, 0},
      {"half unknown, half exact", {{1, 0}, {0, 1}}, {{1, 0}, {2e9f, 0}}, 0},
      // unknown pixels still count in the divisor
      {"half unknown, half off by 90", {{1, 0}, {0, 1}}, {{0, 1}, {0, 2e9f}}, 45},
      // the signed rule: (-2e9, 0) is a known vector pointing left
      {"(-2e9,0) is known", {{1, 0}}, {{-2e9f, 0}}, 180},
      {"wrapped across -180/180",
       {{static_cast<float>(c170), static_cast<float>(s170)}},
       {{static_cast<float>(c170), static_cast<float>(-s170)}},
       20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NEAR(aae(field(c.flow), field(c.reference)), c.degrees, 1e-3);
  }
}

// The divisor is the full pixel count, so zero pixels give NaN here as well.
TEST(Aae, EmptyFlowGivesNaN) {
  EXPECT_TRUE(std::isnan(aae(CTensor<float>(), CTensor<float>())));
}

TEST(Aae, RejectsTensorsWithoutTwoPlanesOfTheFlowsSize) {
  CTensor<float> flow(2, 2, 2, 1.0f);
  EXPECT_THROW(aae(flow, CTensor<float>(2, 2, 1, 1.0f)), std::invalid_argument);
  EXPECT_THROW(aae(CTensor<float>(2, 2, 1, 1.0f), flow), std::invalid_argument);
  // This reference is wider than the flow but has one row instead of two.
  EXPECT_THROW(aae(flow, CTensor<float>(3, 1, 2, 1.0f)), std::invalid_argument);
}

}  // namespace
