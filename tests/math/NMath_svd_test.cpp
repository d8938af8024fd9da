// Singular value decomposition and its recomposition on small matrices.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "NMathTestSupport.h"
#include "math/NMath.h"

namespace {

using nmathtest::rows;

// Columns of m (ySize x n) are orthonormal.
void expectOrthonormalColumns(const CMatrix<float>& m, int n, double tolerance) {
  // Element (i, y) is column i, so the sum runs down the rows; for a tall U that is more rows than
  // there are columns.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double dot = 0;
      for (int y = 0; y < m.ySize(); ++y) dot += static_cast<double>(m(i, y)) * m(j, y);
      EXPECT_NEAR(dot, i == j ? 1 : 0, tolerance) << i << " " << j;
    }
}

TEST(Svd, KnownSingularValuesAndOrthonormalFactors) {
  struct Case {
    const char* what;
    CMatrix<float> a;
    // Expected values in decreasing order; left empty where they aren't known in closed form, and
    // then order, sign and recomposition are still checked. For the 3x2 case A^T A = [[17, 8], [8,
    // 17]] has the eigenvalues 25 and 9, hence 5 and 3.
    std::vector<float> singular;
    // For a zero singular value the matching column of U isn't fixed by A, so U's orthonormality
    // is checked for full rank alone.
    bool fullRank;
  };
  const Case cases[] = {
      {"diagonal with a negative entry",
       rows({{2, 0, 0}, {0, -3, 0}, {0, 0, 1}, {0, 0, 0}}),
       {3, 2, 1},
       true},
      {"rank one", rows({{1, 1}, {1, 1}}), {2, 0}, false},
      {"3x2", rows({{3, 2}, {2, 3}, {2, -2}}), {5, 3}, true},
      {"general 4x4",
       rows({{4, 1, -2, 2}, {1, 2, 0, 1}, {-2, 0, 3, -2}, {2, 1, -2, -1}}),
       {},
       true},
      {"1x1 negative", rows({{-7}}), {7}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int n = c.a.xSize();
    // The routine works in place: u enters as A and leaves as U, so c.a is kept for the comparison
    // at the end.
    CMatrix<float> u = c.a;
    CMatrix<float> s(n, n, 0.0f);
    CMatrix<float> v(n, n);
    testing::internal::CaptureStderr();
    NMath::svd(u, s, v, true, 30);
    // An empty stderr shows that the 30 iterations allowed were enough, since running out of them
    // is reported there.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    for (int i = 0; i < n; ++i) {
      EXPECT_GE(s(i, i), 0);
      if (i > 0) {
        EXPECT_GE(s(i - 1, i - 1), s(i, i));
      }
      if (!c.singular.empty()) {
        EXPECT_NEAR(s(i, i), c.singular[i], 1e-5f) << i;
      }
    }
    expectOrthonormalColumns(v, n, 1e-5);
    if (c.fullRank) expectOrthonormalColumns(u, n, 1e-5);
    // U S V^T gives back the matrix.
    NMath::svdBack(u, s, v);
    // svdBack has replaced U by the product, which must have the shape of A again.
    ASSERT_EQ(u.xSize(), n);
    ASSERT_EQ(u.ySize(), c.a.ySize());
    for (int i = 0; i < c.a.size(); ++i) EXPECT_NEAR(u[i], c.a[i], 1e-5f) << i;
  }
}

TEST(Svd, ExhaustedIterationsAreReportedAndTolerated) {
  CMatrix<float> u = rows({{4, 1, -2, 2}, {1, 2, 0, 1}, {-2, 0, 3, -2}, {2, 1, -2, -1}});
  CMatrix<float> s(4, 4, 0.0f), v(4, 4);
  testing::internal::CaptureStderr();
  NMath::svd(u, s, v, true, 1);
  const std::string err = testing::internal::GetCapturedStderr();
  // rfind with start 0 tests for a prefix, so further output after the first report is accepted.
  // Reaching this line also shows that no exception was thrown.
  EXPECT_EQ(err.rfind("svd: No convergence in 1 iterations\n", 0), 0u) << err;
}

// The columns of U are scaled by 2 and 3, giving (2, 0), (0, 3), (2, 3); multiplying by V^T then
// swaps the columns, so the last row becomes (3, 2). Whole numbers keep the comparison exact.
TEST(SvdBack, ScalesColumnsAndMultipliesByVTransposed) {
  CMatrix<float> u = rows({{1, 0}, {0, 1}, {1, 1}});
  const CMatrix<float> s = rows({{2, 9}, {9, 3}});  // only the diagonal counts
  const CMatrix<float> v = rows({{0, 1}, {1, 0}});
  NMath::svdBack(u, s, v);
  const CMatrix<float> expected = rows({{0, 2}, {3, 0}, {3, 2}});
  ASSERT_EQ(u.xSize(), 2);
  ASSERT_EQ(u.ySize(), 3);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(u[i], expected[i]) << i;
}

}  // namespace
