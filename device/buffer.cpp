// Device allocations owned by DeviceBuffer.
#include "device/buffer.h"

#include "device/errors.h"

namespace trl::device {

DeviceBuffer::DeviceBuffer(size_t bytes, std::source_location where) {
  const cudaError_t error = cudaMalloc(&data_, bytes);
  // Thrown before construction completes, so ~DeviceBuffer does not run for this object.
  if (error != cudaSuccess) throwCallFailed(where.file_name(), int(where.line()), error);
}

DeviceBuffer::DeviceBuffer(size_t widthBytes, size_t rows, std::source_location where) {
  // The runtime may pad rows, so row r starts r * pitchBytes_ bytes in, not r * widthBytes.
  const cudaError_t error = cudaMallocPitch(&data_, &pitchBytes_, widthBytes, rows);
  if (error != cudaSuccess) throwCallFailed(where.file_name(), int(where.line()), error);
}

}  // namespace trl::device
