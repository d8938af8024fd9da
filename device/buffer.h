// DeviceBuffer: the one owner of a device allocation (DeviceBufferSet: several of them). It frees
// its memory when it goes, so a failure anywhere in a call (a device error, a host allocation, a
// rethrown exception of a parallel loop) releases everything the call holds. A failed allocation
// throws trl::DeviceMemoryError with the error line of the place that asked for it.
#pragma once

#include <cstddef>
#include <source_location>
#include <utility>
#include <vector>

#include "device/runtime.h"

namespace trl::device {

class DeviceBuffer {
 public:
  DeviceBuffer() = default;
  // `bytes` of device memory (cudaMalloc); none for 0.
  explicit DeviceBuffer(size_t bytes, std::source_location where = std::source_location::current());
  // `rows` rows of `widthBytes` bytes at the pitch cudaMallocPitch chooses, given in bytes.
  DeviceBuffer(size_t widthBytes, size_t rows,
               std::source_location where = std::source_location::current());
  ~DeviceBuffer() { cudaFree(data_); }  // a pointer of ours always frees
  DeviceBuffer(DeviceBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), pitchBytes_(other.pitchBytes_) {}
  DeviceBuffer& operator=(DeviceBuffer&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(pitchBytes_, other.pitchBytes_);
    return *this;
  }
  // Takes ownership of memory that a device allocation handed out by pointer.
  static DeviceBuffer adopt(void* data) {
    DeviceBuffer b;
    b.data_ = data;
    return b;
  }
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;

  void* get() const { return data_; }
  float* floats() const { return static_cast<float*>(data_); }
  template <class T>
  T* as() const {
    return static_cast<T*>(data_);
  }
  // The row pitch in bytes of a pitched buffer (0 for a plain one).
  size_t pitchBytes() const { return pitchBytes_; }
  // Gives up ownership: the caller frees the memory (for results handed out by pointer).
  void* release() { return std::exchange(data_, nullptr); }

 private:
  void* data_ = nullptr;
  size_t pitchBytes_ = 0;
};

// Buffers that live and go together (a stage's scratch): each allocate adds one.
class DeviceBufferSet {
 public:
  template <class T>
  T* allocate(size_t count, std::source_location where = std::source_location::current()) {
    return buffers_.emplace_back(count * sizeof(T), where).template as<T>();
  }

 private:
  std::vector<DeviceBuffer> buffers_;
};

}  // namespace trl::device
