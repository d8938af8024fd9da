// CTensor<T>: a three-dimensional host array in planar layout, element
// (x, y, z) at data[(z * ySize + y) * xSize + x]; channel z is one contiguous
// row-major plane. Colour images and two-channel flow fields live in
// CTensor<float>, which also provides per-channel resampling.
#pragma once

#include <algorithm>

#include "containers/CMatrix.h"
#include "containers/Exceptions.h"
#include "containers/Extents.h"

template <class T>
class CTensor {
 public:
  CTensor() = default;
  CTensor(int xSize, int ySize, int zSize)
      : mXSize(xSize),
        mYSize(ySize),
        mZSize(zSize),
        mData(trl::containers::allocateElements<T>(
            trl::containers::elementCount(xSize, ySize, zSize))) {}
  CTensor(int xSize, int ySize, int zSize, T value) : CTensor(xSize, ySize, zSize) { fill(value); }
  CTensor(const CTensor& source) : CTensor(source.mXSize, source.mYSize, source.mZSize) {
    std::copy_n(source.mData, size(), mData);
  }
  CTensor(CTensor&& source) noexcept
      : mXSize(source.mXSize), mYSize(source.mYSize), mZSize(source.mZSize), mData(source.mData) {
    source.mXSize = source.mYSize = source.mZSize = 0;
    source.mData = nullptr;
  }
  virtual ~CTensor() { delete[] mData; }

  // Deep copy. Self-assignment does nothing; an empty source (null data)
  // empties the target; with equal element counts the target keeps its array
  // and takes the source's extents (10x20x1 may become 20x10x1); otherwise a
  // new array of the source's size.
  CTensor& operator=(const CTensor& source) {
    if (this == &source) return *this;
    if (source.mData == nullptr) {
      delete[] mData;
      mData = nullptr;
      mXSize = mYSize = mZSize = 0;
      return *this;
    }
    if (size() != source.size()) {
      T* fresh = trl::containers::allocateElements<T>(source.size());
      delete[] mData;
      mData = fresh;
    }
    mXSize = source.mXSize;
    mYSize = source.mYSize;
    mZSize = source.mZSize;
    std::copy_n(source.mData, size(), mData);
    return *this;
  }

  // New array for the new extents; contents unspecified until filled.
  void resize(int xSize, int ySize, int zSize) {
    T* fresh = trl::containers::allocateElements<T>(
        trl::containers::elementCount(xSize, ySize, zSize));
    delete[] mData;
    mData = fresh;
    mXSize = xSize;
    mYSize = ySize;
    mZSize = zSize;
  }
  void fill(T value) { std::fill_n(mData, size(), value); }

  // Copies channel plane z into `result`, which must have this tensor's width
  // and height (else ETensorIncompatibleSize(result's extents, this tensor's)).
  void getMatrix(CMatrix<T>& result, int z) const {
    if (result.xSize() != mXSize || result.ySize() != mYSize)
      throw ETensorIncompatibleSize(result.xSize(), result.ySize(), mXSize, mYSize);
    std::copy_n(plane(z), planeSize(), result.data());
  }
  // Copies `source` into channel plane z; the same size rule as getMatrix.
  void putMatrix(const CMatrix<T>& source, int z) {
    if (source.xSize() != mXSize || source.ySize() != mYSize)
      throw ETensorIncompatibleSize(source.xSize(), source.ySize(), mXSize, mYSize);
    std::copy_n(source.data(), planeSize(), plane(z));
  }

  int xSize() const { return mXSize; }
  int ySize() const { return mYSize; }
  int zSize() const { return mZSize; }
  int size() const { return mXSize * mYSize * mZSize; }
  T* data() { return mData; }
  const T* data() const { return mData; }

  // Start of channel plane z and the number of elements in one plane.
  T* plane(int z) { return mData + z * planeSize(); }
  const T* plane(int z) const { return mData + z * planeSize(); }
  int planeSize() const { return mXSize * mYSize; }

  T& operator()(int x, int y, int z) { return mData[(z * mYSize + y) * mXSize + x]; }
  const T& operator()(int x, int y, int z) const { return mData[(z * mYSize + y) * mXSize + x]; }
  T& operator[](int i) { return mData[i]; }
  const T& operator[](int i) const { return mData[i]; }

  // Per-channel versions of the CMatrix<float> resampling (float only).
  void downsample(int newXSize, int newYSize);
  // Channel z is weighted by plane z of `weights`, which must have this
  // tensor's width and height (else ETensorIncompatibleSize, tensor unchanged)
  // and at least as many channels; `weights` is not changed.
  void downsample(int newXSize, int newYSize, CTensor<float>& weights);
  void upsampleBilinear(int newXSize, int newYSize);

 protected:
  int mXSize = 0;
  int mYSize = 0;
  int mZSize = 0;
  T* mData = nullptr;
};

template <>
void CTensor<float>::downsample(int newXSize, int newYSize);
template <>
void CTensor<float>::downsample(int newXSize, int newYSize, CTensor<float>& weights);
template <>
void CTensor<float>::upsampleBilinear(int newXSize, int newYSize);

extern template class CTensor<float>;
