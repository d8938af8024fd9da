// Planes of one image size in device memory for the refinement: `count` planes of height rows
// of `pitch` floats each, zero-filled (the solver's inner products run over whole rows, pitch
// padding included, so nothing may be left unwritten), released with the object. A failed
// allocation throws trl::DeviceMemoryError.
#pragma once

#include <cstddef>
#include <cstring>

#include "containers/CTensor.h"
#include "device/buffer.h"
#include "device/runtime.h"

namespace trl::refine {

class PlaneSet {
 public:
  PlaneSet(int count, int width, int height)
      : mPitch(int(trl::device::pitchForWidth(size_t(width) * sizeof(float)) / sizeof(float))),
        mHeight(height),
        mCount(count) {
    const size_t bytes = size_t(count) * planeSize() * sizeof(float);
    mBuffer = trl::device::DeviceBuffer(bytes);
    mData = mBuffer.floats();
    trl::device::cudaMemset(mData, 0, bytes);
  }
  PlaneSet(const PlaneSet&) = delete;
  PlaneSet& operator=(const PlaneSet&) = delete;

  float* plane(int k) const { return mData + size_t(k) * planeSize(); }
  float* data() const { return mData; }
  int pitch() const { return mPitch; }
  int count() const { return mCount; }
  size_t planeSize() const { return size_t(mPitch) * size_t(mHeight); }

  // Copies the tensor's channels into planes first, first + 1, ... (rows at the pitch), and
  // back. The tensor is width x height x channels, its planes packed.
  void upload(const CTensor<float>& t, int first = 0) const {
    for (int c = 0; c < t.zSize(); ++c)
      for (int y = 0; y < t.ySize(); ++y)
        std::memcpy(plane(first + c) + size_t(y) * mPitch, &t(0, y, c),
                    size_t(t.xSize()) * sizeof(float));
  }
  void download(CTensor<float>& t, int first = 0) const {
    for (int c = 0; c < t.zSize(); ++c)
      for (int y = 0; y < t.ySize(); ++y)
        std::memcpy(&t(0, y, c), plane(first + c) + size_t(y) * mPitch,
                    size_t(t.xSize()) * sizeof(float));
  }

 private:
  int mPitch, mHeight, mCount;
  trl::device::DeviceBuffer mBuffer;
  float* mData = nullptr;
};

}  // namespace trl::refine
