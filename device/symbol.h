// Constant tables of the device code (ConstantTable<T, N>): fixed-size arrays whose uploads
// are checked against the table's size; launchTable gives the pointer a kernel body captures.
// On the CPU backend a table is a plain array; a CUDA build keeps the host's values beside a
// device copy that every upload refreshes.
#pragma once

#include <cstring>

#include "device/runtime.h"

#if defined(TRELL_BACKEND_CUDA)
#include "device/symbol_cuda.h"
#else
namespace trl::device {

template <class T, size_t N>
using ConstantTable = T[N];

// The table's values as they are at the launch: on the CPU backend the array itself.
template <class T, size_t N>
const T* launchTable(const T (&table)[N]) {
  return table;
}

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
