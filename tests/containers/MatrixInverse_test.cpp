// In-place Gauss-Jordan inversion of CMatrix<double>.
#include <gtest/gtest.h>

#include <vector>

#include "containers/CMatrix.h"

namespace {

// Inverts small matrices in place and compares the result with the identity, with exact values, or
// with the state left when no pivot is found. Inputs are written row by row, which is also the
// storage order, and must supply exactly n * n values because they are copied straight into the
// array.
CMatrix<double> fromRows(int n, std::vector<double> values) {
  CMatrix<double> m(n, n);
  std::copy(values.begin(), values.end(), m.data());
  return m;
}

TEST(MatrixInverse, ProductWithTheInputIsTheIdentity) {
  // Each case needs a different pattern of row exchanges.
  const std::vector<CMatrix<double>> cases = {
      fromRows(1, {4}),
      fromRows(2, {2, 1, 7, 4}),
      fromRows(3, {0, 2, 1, 1, 0, 0, 3, 1, 5}),
      fromRows(4, {1, 2, 0, 0, 0, 1, 5, 2, 9, 0, 1, 1, 0, 3, 0, 8}),
      fromRows(4, {0, 0, 0, 2, 0, 0, 3, 0, 0, 4, 0, 0, 5, 0, 0, 1}),
  };
  for (const CMatrix<double>& m : cases) {
    // inv() overwrites its matrix, so it works on a copy and m stays available for the product.
    CMatrix<double> inverse = m;
    inverse.inv();
    const int n = m.xSize();
    CMatrix<double> product = m;
    product *= inverse;
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < n; ++c)
        EXPECT_NEAR(product(c, r), r == c ? 1.0 : 0.0, 1e-12)
            << n << "x" << n << " (" << c << "," << r << ")";
  }
}

TEST(MatrixInverse, ExactSmallCases) {
  struct Case {
    const char* name;
    int n;
    std::vector<double> input, expected;
  };
  // The general case has determinant 1 * 4 - 2 * 3 = -2, so {4, -2, -3, 1} / -2 gives the expected
  // values. The zero matrix has no pivot even for step 0 and comes back unchanged.
  const Case cases[] = {
      {"exchange", 2, {0, 1, 1, 0}, {0, 1, 1, 0}},
      {"zero matrix stays", 2, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {"diagonal", 2, {2, 0, 0, 4}, {0.5, 0, 0, 0.25}},
      {"general 2x2", 2, {1, 2, 3, 4}, {-2, 1, 1.5, -0.5}},
  };
  for (const Case& c : cases) {
    CMatrix<double> m = fromRows(c.n, c.input);
    m.inv();
    for (int i = 0; i < c.n * c.n; ++i) EXPECT_DOUBLE_EQ(m[i], c.expected[i]) << c.name << " " << i;
  }
}

TEST(MatrixInverse, SingularMatrixStopsWithoutError) {
  // Step 0 eliminates the first column; the second column then has no
  // non-zero candidate at or below row 1, so the elimination stops there.
  CMatrix<double> m = fromRows(2, {2, 4, 1, 2});
  m.inv();
  // The pivot 2 becomes 1/2, the 4 beside it becomes -4/2 = -2, the 1 below it becomes 1/2, and
  // the last element becomes 2 - 1 * 4 / 2 = 0.
  const double afterStep0[] = {0.5, -2, 0.5, 0};
  for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(m[i], afterStep0[i]) << i;
}

TEST(MatrixInverse, NonSquareMatrixThrows) {
  CMatrix<double> m(2, 3, 1.0);
  testing::internal::CaptureStderr();
  EXPECT_THROW(m.inv(), ENonquadraticMatrix);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Exception ENonquadarticMatrix: M = 2x3\n");
  // The size is checked before any element changes.
  EXPECT_EQ(m(1, 2), 1.0);
}

}  // namespace
