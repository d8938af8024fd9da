// Matrix products of CMatrix: shapes, values, summation order and size errors.
#include <gtest/gtest.h>

#include "containers/CMatrix.h"

namespace {

// Rows of values, top row first; a CMatrix has ySize rows of xSize columns.
template <class T>
CMatrix<T> fromRows(int cols, int rows, std::initializer_list<T> values) {
  CMatrix<T> m(cols, rows);
  std::copy(values.begin(), values.end(), m.data());
  return m;
}

TEST(MatrixProduct, ProductOfThreeByTwoAndFourByThree) {
  // 2 rows x 3 columns times 3 rows x 4 columns.
  const CMatrix<float> a = fromRows<float>(3, 2, {1, 2, 3, 4, 5, 6});
  const CMatrix<float> b = fromRows<float>(4, 3, {1, 0, 2, -1, 0, 1, 1, 2, 3, 1, 0, 1});
  const float expected[] = {10, 5, 4, 6, 22, 11, 13, 12};
  const CMatrix<float> p = a * b;
  ASSERT_EQ(p.xSize(), 4);
  ASSERT_EQ(p.ySize(), 2);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(p[i], expected[i]) << i;

  CMatrix<float> inPlace = a;
  inPlace *= b;
  ASSERT_EQ(inPlace.xSize(), 4);
  ASSERT_EQ(inPlace.ySize(), 2);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(inPlace[i], expected[i]) << i;
}

TEST(MatrixProduct, SumsInIncreasingIndexOrderFromZero) {
  // (1e8 + 1) - 1e8 is 0 in float when summed left to right, 1 in any order
  // that adds the small terms first.
  const CMatrix<float> a = fromRows<float>(3, 1, {1e8f, 1.0f, -1e8f});
  const CMatrix<float> ones = fromRows<float>(1, 3, {1, 1, 1});
  EXPECT_EQ((a * ones)[0], 0.0f);
  CMatrix<double> ad = fromRows<double>(3, 1, {1e17, 1.0, -1e17});
  ad *= fromRows<double>(1, 3, {1, 1, 1});
  EXPECT_EQ(ad[0], 0.0);
}

TEST(MatrixProduct, SquareMatrixTimesItself) {
  CMatrix<double> m = fromRows<double>(2, 2, {1, 2, 3, 4});
  m *= m;
  const double expected[] = {7, 10, 15, 22};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(m[i], expected[i]);
}

TEST(MatrixProduct, IncompatibleOperandsThrowAndLeaveTheMatrix) {
  const CMatrix<float> a = fromRows<float>(3, 2, {1, 2, 3, 4, 5, 6});
  testing::internal::CaptureStderr();
  EXPECT_THROW(a * a, EIncompatibleMatrices);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Exception EIncompatibleMatrices: M1 = 3x2  M2 = 3x2\n");

  CMatrix<double> d(3, 2, 1.0);
  const double* array = d.data();
  testing::internal::CaptureStderr();
  EXPECT_THROW(d *= CMatrix<double>(4, 2, 1.0), EIncompatibleMatrices);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Exception EIncompatibleMatrices: M1 = 3x2  M2 = 4x2\n");
  EXPECT_EQ(d.data(), array);
  EXPECT_EQ(d.xSize(), 3);
  EXPECT_EQ(d.ySize(), 2);
}

}  // namespace
