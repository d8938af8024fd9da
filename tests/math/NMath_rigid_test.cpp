// Euler-angle rotations and the twist of rigid-body motions.
#include <gtest/gtest.h>

#include <cmath>

#include "NMathTestSupport.h"
#include "math/NMath.h"

namespace {

using nmathtest::rows;

TEST(EulerAngles, SingleAxesAndTheirOrder) {
  CMatrix<float> r(2, 2, 5.0f);  // replaced by the 4 x 4 result
  NMath::eulerAngles(0, 0, static_cast<float>(M_PI / 2), r);
  ASSERT_EQ(r.xSize(), 4);
  ASSERT_EQ(r.ySize(), 4);
  const CMatrix<float> rz = rows({{0, -1, 0, 0}, {1, 0, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}});
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(r[i], rz[i], 1e-7f) << i;

  NMath::eulerAngles(static_cast<float>(M_PI / 2), 0, 0, r);
  const CMatrix<float> rx = rows({{1, 0, 0, 0}, {0, 0, -1, 0}, {0, 1, 0, 0}, {0, 0, 0, 1}});
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(r[i], rx[i], 1e-7f) << i;

  NMath::eulerAngles(0, static_cast<float>(M_PI / 2), 0, r);
  const CMatrix<float> ry = rows({{0, 0, 1, 0}, {0, 1, 0, 0}, {-1, 0, 0, 0}, {0, 0, 0, 1}});
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(r[i], ry[i], 1e-7f) << i;

  // R = Rz(c) Ry(b) Rx(a): x is rotated about x first, then y, then z.
  CMatrix<float> a, b, c, all;
  NMath::eulerAngles(0.3f, 0, 0, a);
  NMath::eulerAngles(0, -0.7f, 0, b);
  NMath::eulerAngles(0, 0, 1.1f, c);
  NMath::eulerAngles(0.3f, -0.7f, 1.1f, all);
  const CMatrix<float> composed = (c * b) * a;
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(all[i], composed[i], 1e-6f) << i;
}

// Rotation by theta about the unit axis z and a translation t = A v give the twist (theta v, theta
// z).
TEST(RBM2Twist, KnownTwists) {
  struct Case {
    const char* what;
    CMatrix<float> m;
    float expected[6];
  };
  const double theta = 0.5;
  const float c = static_cast<float>(std::cos(theta)), s = static_cast<float>(std::sin(theta));
  // v = (1, 0, 0): t = (I - R)(z x v) = (I - R)(0, 1, 0) = (sin, 1 - cos, 0)
  const Case cases[] = {
      {"translation only",
       rows({{1, 0, 0, 1}, {0, 1, 0, 2}, {0, 0, 1, 3}, {0, 0, 0, 1}}),
       {1, 2, 3, 0, 0, 0}},
      {"rotation about z, no translation",
       rows({{c, -s, 0, 0}, {s, c, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}),
       {0, 0, 0, 0, 0, 0.5f}},
      {"rotation about z with v = (1, 0, 0)",
       rows({{c, -s, 0, s}, {s, c, 0, 1 - c}, {0, 0, 1, 0}, {0, 0, 0, 1}}),
       {0.5f, 0, 0, 0, 0, 0.5f}},
      // along the axis: t = theta (omega omega^T) v with v = (0, 0, 2)
      {"screw along z",
       rows({{c, -s, 0, 0}, {s, c, 0, 0}, {0, 0, 1, 1}, {0, 0, 0, 1}}),
       {0, 0, 1, 0, 0, 0.5f}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    CMatrix<float> m = k.m;
    CVector<float> t(2, 9.0f);
    NMath::RBM2Twist(t, m);
    ASSERT_EQ(t.size(), 6);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(t[i], k.expected[i], 1e-5f) << i;
  }
}

}  // namespace
