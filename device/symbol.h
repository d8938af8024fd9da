// Constant tables of the device code are fixed-size process-wide arrays; uploads into them
// are checked against the table's size. A CUDA build uploads with the real runtime's call.
#pragma once

#include <cstring>

#include "device/runtime.h"

#if defined(TRELL_BACKEND_CUDA)
#include <cuda_runtime.h>

namespace trl::device {
using ::cudaMemcpyToSymbol;
}  // namespace trl::device
#else
namespace trl::device {

template <class T, size_t N>
cudaError_t cudaMemcpyToSymbol(T (&symbol)[N], const void* src, size_t count, size_t offset = 0,
                               cudaMemcpyKind kind = cudaMemcpyHostToDevice) {
  if (kind != cudaMemcpyHostToDevice && kind != cudaMemcpyDeviceToDevice)
    return recordError(cudaErrorInvalidMemcpyDirection);
  if (offset > sizeof(symbol) || count > sizeof(symbol) - offset)
    return recordError(cudaErrorInvalidValue);
  if (count == 0) return cudaSuccess;
  if (src == nullptr) return recordError(cudaErrorInvalidValue);
  std::memcpy(reinterpret_cast<unsigned char*>(symbol) + offset, src, count);
  return cudaSuccess;
}

}  // namespace trl::device
#endif
