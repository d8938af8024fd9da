// Integer and angle arithmetic of NMath against known answers.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

#include "math/NMath.h"

namespace {

// Exact comparison: the decimal literal and the narrowed double must both round to the same float
// as NMath::Pi.
TEST(NMathPi, IsTheFloatNearestToPi) {
  EXPECT_EQ(NMath::Pi, 3.1415927f);
  EXPECT_EQ(NMath::Pi, static_cast<float>(M_PI));
}

// Arguments below 1 give 1, also for negative n. 12! is the largest factorial that fits an int;
// 13! = 6227020800 less 2^32 leaves 1932053504, which is positive, so the wrap can't be noticed
// from the sign. Binomials with k at or below 0 give 1 as well.
TEST(NMathIntegers, FacultyAndBinomials) {
  struct Case {
    int n, expected;
  };
  for (const Case& c : {Case{0, 1},
                        {1, 1},
                        {-4, 1},
                        {5, 120},
                        {12, 479001600},
                        {13, 1932053504} /* 13! wrapped to 32 bits */}) {
    EXPECT_EQ(NMath::faculty(c.n), c.expected) << c.n;
  }
  struct BinCase {
    int n, k, expected;
  };
  const BinCase binomials[] = {{5, 4, 5},    {5, 1, 5},  {5, 2, 10},  {5, 3, 10},
                               {10, 5, 252}, {6, 3, 20}, {4, 4, 1},   {4, 0, 1},
                               {7, -1, 1},   {1, 1, 1},  {12, 6, 924}};
  for (const BinCase& c : binomials)
    EXPECT_EQ(NMath::binCoeff(c.n, c.k), c.expected) << c.n << " " << c.k;
}

// The angle of the direction from (x1, y1) to (x2, y2). To the left, pi is added to or taken from
// the arctangent by the sign of dy: (-1, 1) gives -pi/4 + pi = 3 pi/4. A vertical step has no
// quotient and gives pi/2 or -pi/2; two equal points fall in the second group.
TEST(NMathAngles, Tangent) {
  const float pi = NMath::Pi;
  struct Case {
    float x1, y1, x2, y2, expected;
  };
  const Case cases[] = {
      {0, 0, 1, 0, 0},
      {0, 0, -1, 0, -pi},  // dy <= 0 on the left: -pi, not +pi
      {0, 0, 0, 0, -pi / 2},
      {0, 0, 0, 1, pi / 2},
      {0, 0, 0, -3, -pi / 2},
      {1, 1, 2, 2, pi / 4},
      {0, 0, -1, 1, static_cast<float>(std::atan(-1.0) + pi)},
      {0, 0, -1, -1, static_cast<float>(std::atan(1.0) - pi)},
      {2, 5, 2 + std::sqrt(3.0f), 6, static_cast<float>(M_PI / 6)},
  };
  for (const Case& c : cases)
    EXPECT_FLOAT_EQ(NMath::tangent(c.x1, c.y1, c.x2, c.y2), c.expected)
        << c.x2 - c.x1 << ", " << c.y2 - c.y1;
}

// One turn is added or removed at most. For two angles within -pi..pi that is enough: 3 - (-3) = 6
// becomes about -0.283. Inputs further out stay out of range, as 10 and -10 give about 13.717, so
// callers must normalise them first.
TEST(NMathAngles, DifferencesAndSumsWrapOnce) {
  const float twoPi = 2 * NMath::Pi;
  EXPECT_FLOAT_EQ(NMath::angleDifference(3, -3), 6 - twoPi);
  EXPECT_FLOAT_EQ(NMath::angleDifference(-3, 3), twoPi - 6);
  EXPECT_FLOAT_EQ(NMath::angleDifference(1, 0.25f), 0.75f);
  EXPECT_FLOAT_EQ(NMath::angleDifference(10, -10), 20 - twoPi);  // one correction only
  EXPECT_FLOAT_EQ(NMath::absAngleDifference(-3, 3), twoPi - 6);
  EXPECT_FLOAT_EQ(NMath::absAngleDifference(0.5f, 2), 1.5f);
  EXPECT_FLOAT_EQ(NMath::angleSum(3, 3), 6 - twoPi);
  EXPECT_FLOAT_EQ(NMath::angleSum(-3, -3), twoPi - 6);
  EXPECT_FLOAT_EQ(NMath::angleSum(1, 2), 3);
}

// Halves go towards plus infinity, so -2.5 gives -2 where std::round gives -3. Converting a float
// outside the range of int, or NaN, is undefined in C++, so those inputs need defined results: the
// nearest limit, and 0 for NaN.
TEST(NMathRound, HalvesGoUpAndOutOfRangeSaturates) {
  struct Case {
    float x;
    int expected;
  };
  const Case cases[] = {{2.5f, 3},
                        {-2.5f, -2},
                        {2.49f, 2},
                        {-2.51f, -3},
                        {-0.2f, 0},
                        {7, 7},
                        {1e10f, INT_MAX},
                        {-1e10f, INT_MIN},
                        {-2147483648.0f, INT_MIN},
                        {std::numeric_limits<float>::quiet_NaN(), 0}};
  for (const Case& c : cases) EXPECT_EQ(NMath::round(c.x), c.expected) << c.x;
}

}  // namespace
