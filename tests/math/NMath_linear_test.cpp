// Householder least squares, Cholesky factorisation, triangular solves and the
// inverse from a Cholesky factor, on small matrices with known answers.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "NMathTestSupport.h"
#include "containers/Exceptions.h"
#include "math/NMath.h"

namespace {

using nmathtest::rows;
using nmathtest::vector;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Symmetric positive definite, with the integer factor [[2], [6, 1], [-8, 5, 3]].
CMatrix<float> spd() {
  // Check of the factor L: 6 * 6 + 1 * 1 = 37, 6 * -8 + 1 * 5 = -43 and 64 + 25 + 9 = 98. The
  // pivots 4, 1 and 9 have whole roots, which is what lets the tests compare the factor without
  // tolerance.
  return rows({{4, 12, -16}, {12, 37, -43}, {-16, -43, 98}});
}

// Compares extents first, since the loop would otherwise read m out of range. A failed ASSERT
// leaves this helper but not the calling test. A tolerance of 0 demands exact equality.
void expectMatrix(const CMatrix<float>& m,
                  std::initializer_list<std::initializer_list<float>> expected, float tolerance) {
  const CMatrix<float> e = rows(expected);
  ASSERT_EQ(m.xSize(), e.xSize());
  ASSERT_EQ(m.ySize(), e.ySize());
  for (int y = 0; y < e.ySize(); ++y)
    for (int x = 0; x < e.xSize(); ++x)
      EXPECT_NEAR(m(x, y), e(x, y), tolerance) << "column " << x << ", row " << y;
}

// The factor shares storage with its input: the diagonal and everything below it become L, while
// 12, -16 and -43 above the diagonal are still A's entries. Code that needs a pure L must clear
// them itself.
TEST(Cholesky, FactorsIntoTheLowerTriangleAndKeepsTheUpper) {
  CMatrix<float> a = spd();
  NMath::cholesky(a);
  expectMatrix(a, {{2, 12, -16}, {6, 1, -43}, {-8, 5, 3}}, 0);
}

TEST(Cholesky, StopsSilentlyOnAMatrixThatIsNotPositiveDefinite) {
  // Row 1 gives s = 1 - 1 * 1 = 0: the off-diagonal below row 0 is written, no diagonal replaced.
  CMatrix<float> a = rows({{4, 2}, {2, 1}});
  CaptureStderr();
  NMath::cholesky(a);
  EXPECT_EQ(GetCapturedStderr(), "");
  // The entry below the diagonal is 2 / sqrt(4) = 1, yet the diagonal still holds 4 and not its
  // root 2. A caller gets neither an exception nor a message, so the matrix that comes back must
  // not be taken for a factor.
  expectMatrix(a, {{4, 2}, {1, 1}}, 0);
}

TEST(Cholesky, NonSquareThrowsWithItsExtents) {
  CMatrix<float> a(2, 3, 1.0f);
  CaptureStderr();
  EXPECT_THROW(NMath::cholesky(a), ENonquadraticMatrix);
  EXPECT_EQ(GetCapturedStderr(), "Exception ENonquadarticMatrix: M = 2x3\n");
}

// The solves read only the lower triangle: the factor keeps A's upper triangle beside it.
TEST(TriangularSolve, ForwardAndBackSubstitutionOnTheFactor) {
  CMatrix<float> l = spd();
  NMath::cholesky(l);
  CVector<float> x;                       // sized by the routine
  CVector<float> b = vector({2, 5, -7});  // L (1, -1, 2)
  // Forward substitution from the top: 2 / 2 = 1, then (5 - 6 * 1) / 1 = -1, then (-7 + 8 * 1 - 5
  // * -1) / 3 = 2.
  NMath::triangularSolve(l, b, x);
  ASSERT_EQ(x.size(), 3);
  EXPECT_FLOAT_EQ(x[0], 1);
  EXPECT_FLOAT_EQ(x[1], -1);
  EXPECT_FLOAT_EQ(x[2], 2);
  CVector<float> bt = vector({-20, 9, 6});  // L^T (1, -1, 2)
  // Back substitution from the bottom with the same stored triangle read as its transpose: 6 / 3 =
  // 2, then (9 - 5 * 2) / 1 = -1, then (-20 - 6 * -1 + 8 * 2) / 2 = 1.
  NMath::triangularSolveTransposed(l, bt, x);
  EXPECT_FLOAT_EQ(x[0], 1);
  EXPECT_FLOAT_EQ(x[1], -1);
  EXPECT_FLOAT_EQ(x[2], 2);

  // Several right-hand sides, one per row.
  CMatrix<float> forward = rows({{2, 5, -7}, {0, 1, 5}});
  // Three columns for the unknowns and two rows for the systems. The second right-hand side (0, 1,
  // 5) is the middle column of L, so its solution is the unit vector (0, 1, 0).
  CMatrix<float> solution(3, 2);
  NMath::triangularSolve(l, forward, solution);
  expectMatrix(solution, {{1, -1, 2}, {0, 1, 0}}, 1e-6f);
  CMatrix<float> backward = rows({{-20, 9, 6}, {-8, 5, 3}});
  NMath::triangularSolveTransposed(l, backward, solution);
  expectMatrix(solution, {{1, -1, 2}, {0, 0, 1}}, 1e-6f);
}

TEST(TriangularSolve, RejectsInputsThatDoNotFit) {
  CMatrix<float> l = rows({{1, 0}, {1, 1}});
  CMatrix<float> wide(3, 2, 1.0f);
  CVector<float> shortB(1, 1.0f), x;
  // narrowB has as many elements as l, but each of its four rows is a right-hand side of length 1
  // where 2 is needed. The row length has to fit, not the total size.
  CMatrix<float> narrowB(1, 4, 1.0f), X;
  EXPECT_THROW(NMath::triangularSolve(l, shortB, x), std::invalid_argument);
  EXPECT_THROW(NMath::triangularSolveTransposed(l, shortB, x), std::invalid_argument);
  EXPECT_THROW(NMath::triangularSolve(wide, shortB, x), std::invalid_argument);
  EXPECT_THROW(NMath::triangularSolve(l, narrowB, X), std::invalid_argument);
  EXPECT_THROW(NMath::triangularSolveTransposed(l, narrowB, X), std::invalid_argument);
}

// choleskyInv takes the factor, not the matrix, so cholesky must run first. The determinant of A
// is (2 * 1 * 3)^2 = 36, the common denominator of the exact inverse.
TEST(CholeskyInv, InverseOfTheFactoredMatrix) {
  CMatrix<float> l = spd();
  NMath::cholesky(l);
  // Filled with -1 so that an element the routine leaves out shows up in the comparison.
  CMatrix<float> inv(3, 3, -1.0f);
  NMath::choleskyInv(l, inv);
  // Exact inverse: [[1777, -488, 76], [-488, 136, -20], [76, -20, 4]] / 36
  expectMatrix(inv,
               {{1777 / 36.f, -488 / 36.f, 76 / 36.f},
                {-488 / 36.f, 136 / 36.f, -20 / 36.f},
                {76 / 36.f, -20 / 36.f, 4 / 36.f}},
               1e-3f);
  // Symmetry is checked without tolerance: mirrored entries must be equal, not merely close, as
  // they might be if each half were rounded on its own.
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(inv(x, y), inv(y, x));
}

// The systems with an exact solution must reproduce it; the fitted line has a residual, and its
// normal equations give 18 / 20 = 0.9 for both unknowns. Columns are the unknowns and rows the
// equations.
TEST(LeastSquares, KnownSolutions) {
  struct Case {
    const char* what;
    CMatrix<float> a;
    CVector<float> b;
    std::vector<float> expected;
  };
  Case cases[] = {
      {"exact line y = 2t + 1",
       rows({{1, 0}, {1, 1}, {1, 2}, {1, 3}}),
       vector({1, 3, 5, 7}),
       {1, 2}},
      // normal equations [[4, 6], [6, 14]] x = [9, 18]
      {"fitted line", rows({{1, 0}, {1, 1}, {1, 2}, {1, 3}}), vector({1, 2, 2, 4}), {0.9f, 0.9f}},
      {"square system", rows({{2, 1, 0}, {-1, 3, 1}, {0, 1, -4}}), vector({3, 4, -7}), {1, 1, 2}},
      {"negative leading entry", rows({{-3, 1}, {0, 2}, {4, 0}}), vector({-2, 2, 4}), {1, 1}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CVector<float> x = NMath::leastSquares(c.a, c.b);
    // The solution has one entry per column of A, not one per row, so it is shorter than b for the
    // overdetermined cases.
    ASSERT_EQ(x.size(), static_cast<int>(c.expected.size()));
    for (int i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], c.expected[i], 1e-5f) << i;
  }
}

// R in the upper triangle satisfies R^T R = A^T A, and Q^T b keeps the length of b.
TEST(Householder, LeavesRAboveTheDiagonalAndQtb) {
  const CMatrix<float> original = rows({{1, 2, 0}, {3, -1, 2}, {0, 4, 1}, {2, 2, -3}, {1, 0, 1}});
  CMatrix<float> a = original;
  CVector<float> b = vector({1, -2, 3, 0.5f, 2});
  double lengthBefore = 0;
  for (int i = 0; i < b.size(); ++i) lengthBefore += b[i] * b[i];
  NMath::householder(a, b);
  CMatrix<float> r(3, 3, 0.0f);
  // Entries of a below the diagonal are no part of R, so they are left at zero in r. Comparing R^T
  // R with A^T A avoids fixing the signs of R's rows, which a QR factorisation leaves open.
  for (int y = 0; y < 3; ++y)
    for (int x = y; x < 3; ++x) r(x, y) = a(x, y);
  const auto rtr = nmathtest::product(nmathtest::transposed(r), r);
  const auto ata = nmathtest::product(nmathtest::transposed(original), original);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(rtr[i], ata[i], 1e-4) << i;
  double lengthAfter = 0;
  for (int i = 0; i < b.size(); ++i) lengthAfter += b[i] * b[i];
  EXPECT_NEAR(lengthAfter, lengthBefore, 1e-4);
}

// The first column (1, 1, 1) has length sqrt(3) and is reduced normally; the second is zero, which
// is reported on stderr without an exception. The diagonal takes the sign opposite to the leading
// entry, so that forming the reflection doesn't cancel.
TEST(Householder, ZeroColumnReportsAndStops) {
  CMatrix<float> a = rows({{1, 0}, {1, 0}, {1, 0}});
  CVector<float> b = vector({1, 2, 3});
  CaptureStderr();
  NMath::householder(a, b);
  EXPECT_EQ(GetCapturedStderr(), "NMath::householder(): matrix is singular!\n");
  EXPECT_FLOAT_EQ(a(0, 0), -std::sqrt(3.0f));  // the reached column gets its diagonal
  EXPECT_EQ(a(1, 1), 0);

  // Here the very first column is zero, so no reflection is applied and the right-hand side keeps
  // its values.
  CMatrix<float> zero(2, 2, 0.0f);
  CVector<float> c = vector({1, 2});
  CaptureStderr();
  NMath::householder(zero, c);
  EXPECT_EQ(GetCapturedStderr(), "NMath::householder(): matrix is singular!\n");
  EXPECT_EQ(c[0], 1);
  EXPECT_EQ(c[1], 2);
}

// The matrix wide has 3 unknowns but 2 equations. The matrix tall has 3 rows, one more than b has
// entries, and is passed to householder directly, so that entry point must reject it too.
TEST(LeastSquares, RejectsFewerRowsThanColumnsAndShortRightHandSides) {
  CMatrix<float> wide(3, 2, 1.0f);
  CVector<float> b(2, 1.0f);
  EXPECT_THROW(NMath::leastSquares(wide, b), std::invalid_argument);
  CMatrix<float> tall(2, 3, 1.0f);
  EXPECT_THROW(NMath::householder(tall, b), std::invalid_argument);
}

}  // namespace
