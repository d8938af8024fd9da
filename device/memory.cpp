// Device memory of the CPU backend: aligned host memory in a registry of live allocations,
// and the copies and memset that check their device ranges against it.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "device/access_check.h"
#include "device/parallel.h"
#include "device/runtime.h"

namespace trl::device {
namespace {

constexpr size_t kAlignment = 64;

struct Registry {
  std::mutex mutex;
  std::map<uintptr_t, size_t> sizes;  // base address -> bytes
  size_t totalBytes = 0;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: frees may run during static teardown
  return *r;
}

size_t roundUp(size_t n, size_t multiple) {
  return (n + multiple - 1) / multiple * multiple;
}

// The NaN fill of a fresh allocation is, for large ones, most of their cost (the first touch
// of every page): at 1282 x 1110 the fields of the matching take about a second on one
// thread, which is also a second in which a stop was not seen. So a large fill runs as a
// parallel loop of pieces: faster, and asked to stop before each piece like any loop.
constexpr size_t kFillPieceBytes = size_t(1) << 20;

void fillWithNaN(void* p, size_t bytes) {
  auto* bytesOut = static_cast<unsigned char*>(p);
  const long pieces = long((bytes + kFillPieceBytes - 1) / kFillPieceBytes);
  parallelFor(pieces, 1, [&](long k) {
    const size_t begin = size_t(k) * kFillPieceBytes;
    std::memset(bytesOut + begin, 0xFF, std::min(kFillPieceBytes, bytes - begin));
  });
}

bool rangeInsideAllocation(const void* ptr, size_t bytes) {
  auto& r = registry();
  const auto p = reinterpret_cast<uintptr_t>(ptr);
  std::lock_guard lock(r.mutex);
  auto it = r.sizes.upper_bound(p);
  if (it == r.sizes.begin()) return false;
  --it;
  const uintptr_t base = it->first;
  const size_t size = it->second;
  return p >= base && p - base <= size && bytes <= size - (p - base);
}

// Checks the device side(s) of a copy: `dstBytes` at dst and `srcBytes` at src.
cudaError_t checkCopy(void* dst, size_t dstBytes, const void* src, size_t srcBytes,
                      cudaMemcpyKind kind) {
  const bool dstDevice = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice;
  const bool srcDevice = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
  if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDeviceToDevice)
    return cudaErrorInvalidMemcpyDirection;
  if (dstBytes == 0 && srcBytes == 0) return cudaSuccess;
  if (dst == nullptr || src == nullptr) return cudaErrorInvalidValue;
  if (dstDevice && !rangeInsideAllocation(dst, dstBytes)) return cudaErrorInvalidValue;
  if (srcDevice && !rangeInsideAllocation(src, srcBytes)) return cudaErrorInvalidValue;
  // In the checking mode a host side that is device memory is a copy a GPU would not do.
  if ((!dstDevice && inCheckedRegion(dst, dstBytes)) ||
      (!srcDevice && inCheckedRegion(src, srcBytes)))
    return cudaErrorInvalidValue;
  return cudaSuccess;
}

// Allocations left before injected failures begin; negative: no failures.
std::atomic<long> allocationsLeft{-1};

// Whether this allocation is to fail by injection (counting it when it is not).
bool injectedFailure() {
  long left = allocationsLeft.load(std::memory_order_relaxed);
  while (left >= 0) {
    if (left == 0) return true;
    if (allocationsLeft.compare_exchange_weak(left, left - 1, std::memory_order_relaxed))
      return false;
  }
  return false;
}

}  // namespace

void failAllocationsAfter(long allocations) {
  allocationsLeft.store(allocations < 0 ? -1 : allocations);
}

size_t pitchForWidth(size_t widthBytes) {
  return roundUp(widthBytes + 1, kAlignment);
}

cudaError_t cudaMalloc(void** devPtr, size_t size) {
  if (devPtr == nullptr) return recordError(cudaErrorInvalidValue);
  *devPtr = nullptr;
  if (size == 0) return cudaSuccess;
  const size_t bytes = roundUp(size, kAlignment);
  if (bytes < size || injectedFailure()) return recordError(cudaErrorMemoryAllocation);
  void* p = allocateDeviceBytes(bytes);
  if (p == nullptr) return recordError(cudaErrorMemoryAllocation);
  try {
    const DeviceAccess access;
    fillWithNaN(p, bytes);  // NaN in every float
  } catch (...) {
    freeDeviceBytes(p);  // stopped (device/work_context.h): nothing was handed out
    throw;
  }
  auto& r = registry();
  {
    std::lock_guard lock(r.mutex);
    r.sizes[reinterpret_cast<uintptr_t>(p)] = size;
    r.totalBytes += size;
  }
  *devPtr = p;
  return cudaSuccess;
}

cudaError_t cudaMallocPitch(void** devPtr, size_t* pitch, size_t widthBytes, size_t height) {
  if (devPtr == nullptr || pitch == nullptr) return recordError(cudaErrorInvalidValue);
  *devPtr = nullptr;
  *pitch = pitchForWidth(widthBytes);
  if (widthBytes == 0 || height == 0) return cudaSuccess;
  if (height > SIZE_MAX / *pitch) return recordError(cudaErrorMemoryAllocation);
  return cudaMalloc(devPtr, *pitch * height);
}

cudaError_t cudaFree(void* devPtr) {
  if (devPtr == nullptr) return cudaSuccess;
  auto& r = registry();
  {
    std::lock_guard lock(r.mutex);
    auto it = r.sizes.find(reinterpret_cast<uintptr_t>(devPtr));
    if (it == r.sizes.end()) return recordError(cudaErrorInvalidDevicePointer);
    r.totalBytes -= it->second;
    r.sizes.erase(it);
  }
  freeDeviceBytes(devPtr);
  return cudaSuccess;
}

cudaError_t cudaMemset(void* devPtr, int value, size_t count) {
  if (count == 0) return cudaSuccess;
  if (!rangeInsideAllocation(devPtr, count)) return recordError(cudaErrorInvalidValue);
  const DeviceAccess access;
  std::memset(devPtr, value, count);
  return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
  if (cudaError_t e = checkCopy(dst, count, src, count, kind); e != cudaSuccess)
    return recordError(e);
  const DeviceAccess access;
  if (count != 0) std::memmove(dst, src, count);
  return cudaSuccess;
}

cudaError_t cudaMemcpy2D(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width,
                         size_t height, cudaMemcpyKind kind) {
  if (width > dpitch || width > spitch) return recordError(cudaErrorInvalidPitchValue);
  if (width == 0 || height == 0) return cudaSuccess;
  const size_t dstBytes = (height - 1) * dpitch + width;
  const size_t srcBytes = (height - 1) * spitch + width;
  if (cudaError_t e = checkCopy(dst, dstBytes, src, srcBytes, kind); e != cudaSuccess)
    return recordError(e);
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  const DeviceAccess access;
  for (size_t row = 0; row < height; ++row) std::memmove(d + row * dpitch, s + row * spitch, width);
  return cudaSuccess;
}

bool isDeviceRange(const void* ptr, size_t bytes) {
  return rangeInsideAllocation(ptr, bytes);
}

size_t liveAllocationCount() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.sizes.size();
}

size_t liveAllocationBytes() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.totalBytes;
}

}  // namespace trl::device
