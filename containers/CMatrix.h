// CMatrix<T>: a two-dimensional host array in row-major order, element (x, y)
// at data[y * xSize + x]. As a matrix it has ySize rows and xSize columns.
// Provides the matrix products, in-place inversion (double) and, for float,
// area, weighted and bilinear resampling.
#pragma once

#include <algorithm>

#include "containers/Exceptions.h"
#include "containers/Extents.h"

template <class T>
class CMatrix {
 public:
  CMatrix() = default;
  CMatrix(int xSize, int ySize)
      : mXSize(xSize),
        mYSize(ySize),
        mData(
            trl::containers::allocateElements<T>(trl::containers::elementCount(xSize, ySize))) {
  }
  CMatrix(int xSize, int ySize, T value) : CMatrix(xSize, ySize) { fill(value); }
  CMatrix(const CMatrix& source) : CMatrix(source.mXSize, source.mYSize) {
    std::copy_n(source.mData, size(), mData);
  }
  CMatrix(CMatrix&& source) noexcept
      : mXSize(source.mXSize), mYSize(source.mYSize), mData(source.mData) {
    source.mXSize = source.mYSize = 0;
    source.mData = nullptr;
  }
  virtual ~CMatrix() { delete[] mData; }

  // Deep copy. An empty source empties the target; with equal element counts
  // the target keeps its array and takes the source's extents.
  CMatrix& operator=(const CMatrix& source) {
    if (this == &source) return *this;
    if (source.mData == nullptr) {
      delete[] mData;
      mData = nullptr;
      mXSize = mYSize = 0;
      return *this;
    }
    if (size() != source.size()) {
      T* fresh = trl::containers::allocateElements<T>(source.size());
      delete[] mData;
      mData = fresh;
    }
    mXSize = source.mXSize;
    mYSize = source.mYSize;
    std::copy_n(source.mData, size(), mData);
    return *this;
  }

  // New array for the new extents; contents unspecified until filled.
  void resize(int xSize, int ySize) {
    T* fresh =
        trl::containers::allocateElements<T>(trl::containers::elementCount(xSize, ySize));
    delete[] mData;
    mData = fresh;
    mXSize = xSize;
    mYSize = ySize;
  }
  void fill(T value) { std::fill_n(mData, size(), value); }

  int xSize() const { return mXSize; }
  int ySize() const { return mYSize; }
  int size() const { return mXSize * mYSize; }
  T* data() { return mData; }
  const T* data() const { return mData; }

  T& operator()(int x, int y) { return mData[y * mXSize + x]; }
  const T& operator()(int x, int y) const { return mData[y * mXSize + x]; }
  T& operator[](int i) { return mData[i]; }
  const T& operator[](int i) const { return mData[i]; }

  // this = this * m (float and double). Throws EIncompatibleMatrices unless
  // xSize() == m.ySize(); the matrix is unchanged then.
  CMatrix& operator*=(const CMatrix& m);

  // In-place inverse by Gauss-Jordan elimination with partial pivoting
  // (double). Throws ENonquadraticMatrix for a non-square matrix; a singular
  // matrix stops the elimination silently.
  void inv();

  // Area-averaging reduction to 0 < newXSize <= xSize, 0 < newYSize <= ySize (float).
  void downsample(int newXSize, int newYSize);
  // Reduction by bilinear splatting, each sample weighted by weights(x, y) > 0;
  // weights must cover this matrix and is not changed (float).
  void downsample(int newXSize, int newYSize, CMatrix<float>& weights);
  // Bilinear resizing to any positive size, pixel centres aligned (float).
  void upsampleBilinear(int newXSize, int newYSize);

 protected:
  int mXSize = 0;
  int mYSize = 0;
  T* mData = nullptr;
};

// a * b for float matrices; throws EIncompatibleMatrices unless a.xSize() == b.ySize().
CMatrix<float> operator*(const CMatrix<float>& a, const CMatrix<float>& b);

template <>
void CMatrix<double>::inv();
template <>
void CMatrix<float>::downsample(int newXSize, int newYSize);
template <>
void CMatrix<float>::downsample(int newXSize, int newYSize, CMatrix<float>& weights);
template <>
void CMatrix<float>::upsampleBilinear(int newXSize, int newYSize);

extern template class CMatrix<float>;
extern template class CMatrix<double>;
extern template class CMatrix<int>;
extern template class CMatrix<bool>;
