// Planes of one image size in device memory for the refinement: `count` planes of height rows
// of `pitch` floats each, zero-filled (the solver's inner products run over whole rows, pitch
// padding included, so nothing may be left unwritten), released with the object.
#pragma once

#include <cstddef>
#include <new>

#include "device/runtime.h"

namespace trl::refine {

class PlaneSet {
 public:
  PlaneSet(int count, int width, int height)
      : mPitch(int(trl::device::pitchForWidth(size_t(width) * sizeof(float)) / sizeof(float))),
        mHeight(height),
        mCount(count) {
    const size_t bytes = size_t(count) * planeSize() * sizeof(float);
    void* p = nullptr;
    if (trl::device::cudaMalloc(&p, bytes) != trl::device::cudaSuccess) {
      trl::device::cudaGetLastError();  // the failure is reported by the exception
      throw std::bad_alloc();
    }
    mData = static_cast<float*>(p);
    trl::device::cudaMemset(mData, 0, bytes);
  }
  ~PlaneSet() { trl::device::cudaFree(mData); }
  PlaneSet(const PlaneSet&) = delete;
  PlaneSet& operator=(const PlaneSet&) = delete;

  float* plane(int k) const { return mData + size_t(k) * planeSize(); }
  float* data() const { return mData; }
  int pitch() const { return mPitch; }
  int count() const { return mCount; }
  size_t planeSize() const { return size_t(mPitch) * size_t(mHeight); }

 private:
  int mPitch, mHeight, mCount;
  float* mData = nullptr;
};

}  // namespace trl::refine
