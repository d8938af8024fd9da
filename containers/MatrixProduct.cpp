// Matrix products of CMatrix<float> and CMatrix<double>: element (x, y) of
// A*B is the sum over k of A(k, y) * B(x, k), accumulated in T from 0 in
// increasing k.
#include "containers/CMatrix.h"

namespace {

// result (b.xSize x a.ySize) = a * b; the caller has checked the extents.
template <class T>
void multiplyInto(const CMatrix<T>& a, const CMatrix<T>& b, T* result) {
  const int inner = a.xSize();
  const int cols = b.xSize();
  for (int y = 0; y < a.ySize(); ++y) {
    const T* aRow = a.data() + y * inner;
    for (int x = 0; x < cols; ++x) {
      T sum = 0;
      for (int k = 0; k < inner; ++k) sum += aRow[k] * b.data()[k * cols + x];
      result[y * cols + x] = sum;
    }
  }
}

}  // namespace

template <class T>
CMatrix<T>& CMatrix<T>::operator*=(const CMatrix<T>& m) {
  if (mXSize != m.ySize()) throw EIncompatibleMatrices(mXSize, mYSize, m.xSize(), m.ySize());
  // The product goes into a new array, so m may be this matrix itself.
  T* product =
      trl::containers::allocateElements<T>(trl::containers::elementCount(m.xSize(), mYSize));
  multiplyInto(*this, m, product);
  const int newXSize = m.xSize();
  delete[] mData;
  mData = product;
  mXSize = newXSize;
  return *this;
}

template CMatrix<float>& CMatrix<float>::operator*=(const CMatrix<float>&);
template CMatrix<double>& CMatrix<double>::operator*=(const CMatrix<double>&);

CMatrix<float> operator*(const CMatrix<float>& a, const CMatrix<float>& b) {
  if (a.xSize() != b.ySize())
    throw EIncompatibleMatrices(a.xSize(), a.ySize(), b.xSize(), b.ySize());
  CMatrix<float> result(b.xSize(), a.ySize(), 0.0f);
  multiplyInto(a, b, result.data());
  return result;
}
