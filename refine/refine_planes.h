// Planes of one image size: `count` planes of height rows of `pitch` floats each, zero-filled
// (the solver's inner products run over whole rows, pitch padding included, so nothing may be
// left unwritten), released with the object. PlaneSet is host memory, where the refinement's
// own stages work; DevicePlaneSet is device memory of the same layout, for the method's solver
// and descriptor search, which host code fills and reads through copies only. Both take the
// device's pitch, so that a set and its device twin copy into each other in one piece. A failed
// device allocation throws trl::DeviceMemoryError.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "containers/CTensor.h"
#include "device/buffer.h"
#include "device/runtime.h"
#include "gpu/OpticalFlowGPU_conventions.h"

namespace trl::refine {

// The layout both kinds share.
class PlaneLayout {
 public:
  PlaneLayout(int count, int width, int height)
      : mPitch(int(trl::device::pitchForWidth(size_t(width) * sizeof(float)) / sizeof(float))),
        mHeight(height),
        mCount(count) {}

  int pitch() const { return mPitch; }
  int count() const { return mCount; }
  size_t planeSize() const { return size_t(mPitch) * size_t(mHeight); }
  size_t bytes() const { return size_t(mCount) * planeSize() * sizeof(float); }

 protected:
  int mPitch, mHeight, mCount;
};

class PlaneSet : public PlaneLayout {
 public:
  PlaneSet(int count, int width, int height)
      : PlaneLayout(count, width, height),
        mData(static_cast<float*>(std::aligned_alloc(64, (bytes() + 63) / 64 * 64))) {
    if (bytes() > 0 && mData == nullptr) throw std::bad_alloc();
    if (bytes() > 0) std::memset(mData.get(), 0, bytes());
  }

  float* plane(int k) const { return mData.get() + size_t(k) * planeSize(); }
  float* data() const { return mData.get(); }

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
  struct Free {
    void operator()(float* p) const { std::free(p); }
  };
  std::unique_ptr<float, Free> mData;
};

class DevicePlaneSet : public PlaneLayout {
 public:
  DevicePlaneSet(int count, int width, int height)
      : PlaneLayout(count, width, height), mBuffer(bytes()), mData(mBuffer.floats()) {
    CUDA_SAFE_CALL(trl::device::cudaMemset(mData, 0, bytes()));
  }

  float* plane(int k) const { return mData + size_t(k) * planeSize(); }
  float* data() const { return mData; }

  // All planes from or into a host set of the same layout.
  void copyFrom(const PlaneSet& host) const {
    CUDA_SAFE_CALL(
        trl::device::cudaMemcpy(mData, host.data(), bytes(), trl::device::cudaMemcpyHostToDevice));
  }
  void copyTo(PlaneSet& host) const {
    CUDA_SAFE_CALL(
        trl::device::cudaMemcpy(host.data(), mData, bytes(), trl::device::cudaMemcpyDeviceToHost));
  }
  // Copies the tensor's channels into planes 0, 1, ... (rows at the pitch); the tensor is
  // width x height x channels, its planes packed.
  void upload(const CTensor<float>& t) const {
    const size_t rowBytes = size_t(t.xSize()) * sizeof(float);
    for (int c = 0; c < t.zSize(); ++c)
      CUDA_SAFE_CALL(trl::device::cudaMemcpy2D(plane(c), size_t(mPitch) * sizeof(float),
                                               &t(0, 0, c), rowBytes, rowBytes, size_t(t.ySize()),
                                               trl::device::cudaMemcpyHostToDevice));
  }

 private:
  trl::device::DeviceBuffer mBuffer;
  float* mData;
};

}  // namespace trl::refine
