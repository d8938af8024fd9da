// CVector<T>: a one-dimensional host array that owns its elements. Filter
// kernels derive from CVector<float>. The library instantiates it for float,
// double and int.
#pragma once

#include <algorithm>

#include "containers/Extents.h"

template <class T>
class CVector {
 public:
  CVector() = default;
  explicit CVector(int size)
      : mSize(trl::containers::elementCount(size)),
        mData(trl::containers::allocateElements<T>(mSize)) {}
  CVector(int size, T value) : CVector(size) { fill(value); }
  CVector(const CVector& source) : CVector(source.mSize) {
    std::copy_n(source.mData, mSize, mData);
  }
  CVector(CVector&& source) noexcept : mSize(source.mSize), mData(source.mData) {
    source.mSize = 0;
    source.mData = nullptr;
  }
  virtual ~CVector() { delete[] mData; }

  // Deep copy; keeps the existing array when the sizes agree.
  CVector& operator=(const CVector& source) {
    if (this == &source) return *this;
    if (source.mData == nullptr) {
      delete[] mData;
      mData = nullptr;
      mSize = 0;
      return *this;
    }
    if (mSize != source.mSize) {
      T* fresh = trl::containers::allocateElements<T>(source.mSize);
      delete[] mData;
      mData = fresh;
      mSize = source.mSize;
    }
    std::copy_n(source.mData, mSize, mData);
    return *this;
  }

  // New array of `size` elements; contents unspecified until filled.
  void resize(int size) {
    const int count = trl::containers::elementCount(size);
    T* fresh = trl::containers::allocateElements<T>(count);
    delete[] mData;
    mData = fresh;
    mSize = count;
  }
  void fill(T value) { std::fill_n(mData, mSize, value); }

  int size() const { return mSize; }
  T* data() { return mData; }
  const T* data() const { return mData; }

  T& operator()(int i) { return mData[i]; }
  const T& operator()(int i) const { return mData[i]; }
  T& operator[](int i) { return mData[i]; }
  const T& operator[](int i) const { return mData[i]; }

 protected:
  int mSize = 0;
  T* mData = nullptr;
};

extern template class CVector<float>;
extern template class CVector<double>;
extern template class CVector<int>;
