// Jacobi eigen-decomposition, its back-transformation and the regularised
// inverse, on small symmetric matrices with known eigen-systems.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "NMathTestSupport.h"
#include "containers/Exceptions.h"
#include "math/NMath.h"

namespace {

using nmathtest::rows;

// Checks A e_k = lambda_k e_k for every row k of E and that the rows are orthonormal.
void expectEigenSystem(const CMatrix<float>& a, const CVector<float>& lambda,
                       const CMatrix<float>& e, double tolerance) {
  // Element (x, y) is row y, column x, so a(j, i) walks row i of A and e(j, k) walks the k-th
  // eigenvector, which is stored as a row. The sums run in double so that their own rounding stays
  // far below the tolerance.
  const int n = a.xSize();
  for (int k = 0; k < n; ++k) {
    for (int i = 0; i < n; ++i) {
      double ae = 0;
      for (int j = 0; j < n; ++j) ae += static_cast<double>(a(j, i)) * e(j, k);
      EXPECT_NEAR(ae, static_cast<double>(lambda[k]) * e(i, k), tolerance) << "k " << k;
    }
    for (int l = 0; l < n; ++l) {
      double dot = 0;
      for (int j = 0; j < n; ++j) dot += static_cast<double>(e(j, k)) * e(j, l);
      EXPECT_NEAR(dot, k == l ? 1 : 0, tolerance) << k << " " << l;
    }
  }
}

// The order goes by magnitude, not by signed value. [[1, 2], [2, 1]] beside -5 has the eigenvalues
// 3, -1 and -5, expected as -5, 3, -1; a signed descending sort would give 3, -1, -5. Each
// eigenvalue must also keep its own row of E, which expectEigenSystem checks against the unchanged
// input.
TEST(PATransformation, EigenvaluesSortedByDecreasingMagnitude) {
  struct Case {
    const char* what;
    CMatrix<float> a;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {"2x2", rows({{2, 1}, {1, 2}}), {3, 1}},
      {"negative eigenvalues", rows({{1, 2, 0}, {2, 1, 0}, {0, 0, -5}}), {-5, 3, -1}},
      {"full 3x3",
       rows({{2, -1, 0}, {-1, 2, -1}, {0, -1, 2}}),
       {2 + std::sqrt(2.0f), 2, 2 - std::sqrt(2.0f)}},
      {"1x1", rows({{-4}}), {-4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int n = c.a.xSize();
    CVector<float> lambda(n);
    CMatrix<float> e(n, n);
    NMath::PATransformation(c.a, lambda, e, true);
    for (int k = 0; k < n; ++k) EXPECT_NEAR(lambda[k], c.expected[k], 1e-5f) << k;
    expectEigenSystem(c.a, lambda, e, 1e-5);
  }
}

TEST(PATransformation, OrderingIsAStableSelectionByMagnitude) {
  // Already diagonal: no rotation, E is the identity before sorting.
  const CMatrix<float> a = rows({{2, 0, 0, 0}, {0, -3, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 3}});
  CVector<float> lambda(4);
  CMatrix<float> e(4, 4);
  NMath::PATransformation(a, lambda, e, false);
  // With ordering off, the eigenvalues stay in the order of the diagonal.
  const float unordered[] = {2, -3, 1, 3};
  for (int k = 0; k < 4; ++k) EXPECT_EQ(lambda[k], unordered[k]);
  NMath::PATransformation(a, lambda, e, true);
  // |-3| and |3| tie: the earlier index stays first.
  const float ordered[] = {-3, 3, 2, 1};
  // axis[k] is the column that holds the 1 in row k of the sorted E. Row 0 belongs to -3, which
  // stood at diagonal index 1, so axis[0] is 1. Without rotations the entries are exactly 0 or 1,
  // hence EXPECT_EQ.
  const int axis[] = {1, 3, 0, 2};
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(lambda[k], ordered[k]);
    for (int j = 0; j < 4; ++j) EXPECT_EQ(e(j, k), j == axis[k] ? 1 : 0) << k << " " << j;
  }
}

TEST(PATransformation, NaNEntriesEndTheIteration) {
  CMatrix<float> a = rows({{1, std::numeric_limits<float>::quiet_NaN()}, {0, 1}});
  // Copies the NaN from row 0, column 1 to its mirror place, so that the input is symmetric.
  // Ordered comparisons with NaN are false, so a loop that waits for the off-diagonal part to
  // become small must not depend on such a comparison coming true.
  a(0, 1) = a(1, 0);
  CVector<float> lambda(2);
  CMatrix<float> e(2, 2);
  NMath::PATransformation(a, lambda, e, true);  // must return
  SUCCEED();
}

// A is the sum of lambda_k e_k e_k^T over the rows e_k of E. The result doesn't depend on the sign
// of an eigenvector, so the test needs no sign convention.
TEST(PABacktransformation, RecomposesTheMatrix) {
  const CMatrix<float> a = rows({{4, 1, -2}, {1, 3, 0.5f}, {-2, 0.5f, 5}});
  CVector<float> lambda(3);
  CMatrix<float> e(3, 3);
  NMath::PATransformation(a, lambda, e, true);
  CMatrix<float> back(3, 3, 0.0f);
  NMath::PABacktransformation(e, lambda, back);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(back[i], a[i], 1e-5f) << i;
}

// Eigenvalues below reg are replaced by reg before inverting; the others are inverted as they are.
// For reg 2, 3 gives 1/3 along (1, 1) and 1 gives 1/2 along (1, -1), so the diagonal is (1/3 +
// 1/2) / 2 = 5/12 and the off-diagonal (1/3 - 1/2) / 2 = -1/12.
TEST(InvRegularized, EigenvaluesBelowRegGetOneOverReg) {
  struct Case {
    int reg;
    CMatrix<float> expected;
  };
  // [[2, 1], [1, 2]] has eigenvalues 3 along (1, 1) and 1 along (1, -1).
  const Case cases[] = {
      {0, rows({{2 / 3.f, -1 / 3.f}, {-1 / 3.f, 2 / 3.f}})},      // plain inverse
      {1, rows({{2 / 3.f, -1 / 3.f}, {-1 / 3.f, 2 / 3.f}})},      // 1 is not below 1
      {2, rows({{5 / 12.f, -1 / 12.f}, {-1 / 12.f, 5 / 12.f}})},  // 1 -> 1/2, 3 -> 1/3
      {5, rows({{0.2f, 0}, {0, 0.2f}})},                          // all below: I / reg
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reg);
    // Built anew for each case because the inverse overwrites its argument.
    CMatrix<float> a = rows({{2, 1}, {1, 2}});
    NMath::invRegularized(a, c.reg);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(a[i], c.expected[i], 1e-6f) << i;
  }
}

TEST(InvRegularized, NonSquareThrows) {
  CMatrix<float> a(3, 2, 1.0f);
  testing::internal::CaptureStderr();
  EXPECT_THROW(NMath::invRegularized(a, 1), ENonquadraticMatrix);
  // The extents are printed as columns x rows, and the text must match to the letter, newline
  // included.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Exception ENonquadarticMatrix: M = 3x2\n");
}

TEST(PATransformation, UndersizedOutputsAreResizedNotOverrun) {
  const CMatrix<float> a = rows({{2, 1}, {1, 2}});
  CVector<float> lambda;
  CMatrix<float> e;
  NMath::PATransformation(a, lambda, e, true);
  // The sizes are asserted, not just expected, because expectEigenSystem indexes both outputs by
  // the extent of a.
  ASSERT_EQ(lambda.size(), 2);
  ASSERT_EQ(e.xSize(), 2);
  ASSERT_EQ(e.ySize(), 2);
  expectEigenSystem(a, lambda, e, 1e-6);
}

}  // namespace
