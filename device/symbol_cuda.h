// Constant tables of the CUDA backend. A table is per host thread (as on the CPU backend, so
// that two side-by-side computations never share taps): its host values, which host code
// reads, and a device copy of the same size, which kernel bodies read through launchTable.
// Included by device/symbol.h when the build's backend is CUDA (TRELL_BACKEND_CUDA).
#pragma once

#include <cuda_runtime.h>

#include <cstring>

#include "device/runtime.h"

namespace trl::device {

template <class T, size_t N>
class ConstantTable {
 public:
  ConstantTable() = default;
  ConstantTable(const ConstantTable&) = delete;
  ConstantTable& operator=(const ConstantTable&) = delete;
  ~ConstantTable() {
    if (device_ != nullptr) cudaFree(device_);
  }

  T& operator[](size_t i) { return host_[i]; }
  const T& operator[](size_t i) const { return host_[i]; }

  // Copies count bytes from src at byte offset `offset` into both copies.
  cudaError_t upload(const void* src, size_t count, size_t offset, cudaMemcpyKind kind) {
    if (kind != cudaMemcpyHostToDevice && kind != cudaMemcpyDeviceToDevice)
      return cudaErrorInvalidMemcpyDirection;
    if (offset > sizeof(host_) || count > sizeof(host_) - offset) return cudaErrorInvalidValue;
    if (count == 0) return cudaSuccess;
    if (src == nullptr) return cudaErrorInvalidValue;
    if (device_ == nullptr)
      if (const cudaError_t e = cudaMalloc(reinterpret_cast<void**>(&device_), sizeof(host_));
          e != cudaSuccess)
        return e;
    unsigned char* host = reinterpret_cast<unsigned char*>(host_) + offset;
    if (kind == cudaMemcpyHostToDevice)
      std::memcpy(host, src, count);
    else if (const cudaError_t e = cudaMemcpy(host, src, count, cudaMemcpyDeviceToHost);
             e != cudaSuccess)
      return e;
    return cudaMemcpy(reinterpret_cast<unsigned char*>(device_) + offset, host, count,
                      cudaMemcpyHostToDevice);
  }

  // The device copy (null before the first upload).
  const T* device() const { return device_; }

 private:
  T host_[N] = {};
  T* device_ = nullptr;
};

template <class T, size_t N>
cudaError_t cudaMemcpyToSymbol(ConstantTable<T, N>& symbol, const void* src, size_t count,
                               size_t offset = 0, cudaMemcpyKind kind = cudaMemcpyHostToDevice) {
  return symbol.upload(src, count, offset, kind);
}

template <class T, size_t N>
const T* launchTable(const ConstantTable<T, N>& table) {
  return table.device();
}

}  // namespace trl::device
