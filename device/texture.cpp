// Arrays, binding and the fetch rule of texture references on the CPU backend.
#include "device/texture.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "device/access_check.h"
#include "device/backend.h"

namespace trl::device {
namespace {

// The arrays handed out and not yet freed, by address. cudaMallocArray adds, cudaFreeArray
// removes, and the mutex guards both and every lookup. Texel memory is not entered in the
// allocation registry of device/memory.cpp, so isDeviceRange is false for it and cudaFree refuses
// it.
struct ArrayRegistry {
  std::mutex mutex;
  std::set<const cudaArray*> live;
};

// Never deleted, so an array freed during static teardown still finds a working mutex and set.
ArrayRegistry& arrays() {
  static ArrayRegistry* r = new ArrayRegistry;
  return *r;
}

// Compares the address only and never reads through it, so a stale pointer can be asked about.
bool isLiveArray(const cudaArray* a) {
  auto& r = arrays();
  std::lock_guard lock(r.mutex);
  return r.live.count(a) != 0;
}

bool isFloat1(const cudaChannelFormatDesc& d) {
  return d.f == cudaChannelFormatKindFloat && d.x == 32 && d.y == 0 && d.z == 0 && d.w == 0;
}

// Shared check of both array copies. It returns the error without recording it; the callers do
// that. `srcBytes` is the whole span read at src, gaps between rows included.
cudaError_t checkArrayCopy(const cudaArray* dst, size_t wOffset, size_t hOffset, size_t rowBytes,
                           size_t rows, const void* src, size_t srcBytes, cudaMemcpyKind kind) {
  if (dst == nullptr || !isLiveArray(dst)) return cudaErrorInvalidResourceHandle;
  if (kind != cudaMemcpyHostToDevice && kind != cudaMemcpyDeviceToDevice)
    return cudaErrorInvalidMemcpyDirection;
  const size_t arrayRowBytes = dst->width * dst->elementBytes;
  if (wOffset > arrayRowBytes || hOffset > dst->height) return cudaErrorInvalidValue;
  // An empty copy passes with a null src, but only once the handle, direction and offsets are
  // valid.
  if (rows > 0 && rowBytes > 0) {
    if (src == nullptr) return cudaErrorInvalidValue;
    const size_t start = hOffset * arrayRowBytes + wOffset;
    const size_t total = arrayRowBytes * dst->height;
    // The last row counts only its rowBytes. With 16-byte array rows, 2 rows of 8 bytes from
    // offset (8, 1) start at 24 and end at 24 + 16 + 8 = 48, which just fits an array of 3 rows.
    const size_t end = start + (rows - 1) * arrayRowBytes + rowBytes;
    if (end > total || end < start) return cudaErrorInvalidValue;
    if (kind == cudaMemcpyDeviceToDevice && !isDeviceRange(src, srcBytes))
      return cudaErrorInvalidValue;
    // In the checking mode a host source that is device memory is a copy a GPU would not do.
    if (kind == cudaMemcpyHostToDevice && inCheckedRegion(src, srcBytes))
      return cudaErrorInvalidValue;
  }
  return cudaSuccess;
}

}  // namespace

cudaChannelFormatDesc cudaCreateChannelDesc(int x, int y, int z, int w, cudaChannelFormatKind f) {
  cudaChannelFormatDesc d;
  d.x = x;
  d.y = y;
  d.z = z;
  d.w = w;
  d.f = f;
  return d;
}

template <>
cudaChannelFormatDesc cudaCreateChannelDesc<float>() {
  return cudaCreateChannelDesc(32, 0, 0, 0, cudaChannelFormatKindFloat);
}

cudaError_t cudaMallocArray(cudaArray** array, const cudaChannelFormatDesc* desc, size_t width,
                            size_t height, unsigned /*flags*/) {
  if (array == nullptr || desc == nullptr) return recordError(cudaErrorInvalidValue);
  *array = nullptr;
  const int bits = desc->x + desc->y + desc->z + desc->w;
  // The channels together must fill whole bytes: 32 + 0 + 0 + 0 gives 4-byte elements, 12 bits are
  // refused.
  if (bits <= 0 || bits % 8 != 0) return recordError(cudaErrorInvalidChannelDescriptor);
  if (width == 0) return recordError(cudaErrorInvalidValue);
  if (height == 0) height = 1;  // a one-dimensional array is one row
  const size_t elementBytes = size_t(bits / 8);
  // Divides instead of multiplying, so the test itself cannot overflow.
  if (height > SIZE_MAX / width / elementBytes) return recordError(cudaErrorMemoryAllocation);
  // Rounded up to 64 bytes: 10 x 3 floats take 120 bytes and get 128. The padding lies after the
  // last row and the copy checks do not count it.
  const size_t bytes = (width * height * elementBytes + 63) / 64 * 64;
  auto* data = static_cast<unsigned char*>(allocateDeviceBytes(bytes));
  if (data == nullptr) return recordError(cudaErrorMemoryAllocation);
  {
    const DeviceAccess access;
    // All bits set reads as NaN in a float element, as in cudaMalloc.
    std::memset(data, 0xFF, bytes);
  }
  auto* a = new cudaArray{*desc, width, height, elementBytes, data};
  {
    auto& r = arrays();
    std::lock_guard lock(r.mutex);
    r.live.insert(a);
  }
  *array = a;
  return cudaSuccess;
}

cudaError_t cudaFreeArray(cudaArray* array) {
  if (array == nullptr) return cudaSuccess;
  {
    auto& r = arrays();
    std::lock_guard lock(r.mutex);
    // The erase is both check and claim: of two frees of one array only one gets past it, and the
    // other reports an error without touching the memory.
    if (r.live.erase(array) == 0) return recordError(cudaErrorInvalidResourceHandle);
  }
  freeDeviceBytes(array->data);
  delete array;
  return cudaSuccess;
}

cudaError_t cudaGetChannelDesc(cudaChannelFormatDesc* desc, const cudaArray* array) {
  if (desc == nullptr) return recordError(cudaErrorInvalidValue);
  if (array == nullptr || !isLiveArray(array)) return recordError(cudaErrorInvalidResourceHandle);
  *desc = array->desc;
  return cudaSuccess;
}

cudaError_t cudaMemcpyToArray(cudaArray* dst, size_t wOffset, size_t hOffset, const void* src,
                              size_t count, cudaMemcpyKind kind) {
  if (dst == nullptr || !isLiveArray(dst)) return recordError(cudaErrorInvalidResourceHandle);
  const size_t arrayRowBytes = dst->width * dst->elementBytes;
  const size_t start = hOffset * arrayRowBytes + wOffset;
  // A zero count is passed as zero rows, so it needs no source.
  if (cudaError_t e = checkArrayCopy(dst, wOffset, hOffset, count, count ? 1 : 0, src, count, kind);
      e != cudaSuccess)
    return recordError(e);
  // The byte run continues across rows, so check it as one row of `count` bytes against
  // the array's total size (done above) and copy it in one piece.
  const DeviceAccess access;
  if (count != 0) std::memmove(dst->data + start, src, count);
  return cudaSuccess;
}

cudaError_t cudaMemcpy2DToArray(cudaArray* dst, size_t wOffset, size_t hOffset, const void* src,
                                size_t spitch, size_t width, size_t height, cudaMemcpyKind kind) {
  // checkArrayCopy bounds only the end of the copy, so a row running into the next one is caught
  // here: with 16-byte rows, offset 8 and width 12 reach 20. A null or freed array skips this test
  // and gets its handle error below.
  if (dst != nullptr && isLiveArray(dst) && wOffset + width > dst->width * dst->elementBytes)
    return recordError(cudaErrorInvalidValue);
  if (width > spitch) return recordError(cudaErrorInvalidPitchValue);
  // Height 0 is handled apart because height - 1 would wrap around.
  const size_t srcBytes = height ? (height - 1) * spitch + width : 0;
  if (cudaError_t e = checkArrayCopy(dst, wOffset, hOffset, width, height, src, srcBytes, kind);
      e != cudaSuccess)
    return recordError(e);
  const size_t arrayRowBytes = dst->width * dst->elementBytes;
  const auto* s = static_cast<const unsigned char*>(src);
  const DeviceAccess access;
  for (size_t row = 0; row < height; ++row)
    std::memmove(dst->data + (hOffset + row) * arrayRowBytes + wOffset, s + row * spitch, width);
  return cudaSuccess;
}

cudaError_t cudaBindTextureToArray(textureReference& tex, const cudaArray* array,
                                   const cudaChannelFormatDesc& desc) {
  if (array == nullptr || !isLiveArray(array)) return recordError(cudaErrorInvalidResourceHandle);
  // Both the requested format and the array's own must be one 32-bit float channel. On failure the
  // texture keeps its earlier binding.
  if (!isFloat1(desc) || !isFloat1(array->desc))
    return recordError(cudaErrorInvalidChannelDescriptor);
  tex.channelDesc = desc;
  tex.array = array;
  return cudaSuccess;
}

cudaError_t cudaBindTextureToArray(textureReference& tex, const cudaArray* array) {
  // Checked before the call because array->desc is read to make its argument.
  if (array == nullptr || !isLiveArray(array)) return recordError(cudaErrorInvalidResourceHandle);
  return cudaBindTextureToArray(tex, array, array->desc);
}

cudaError_t cudaUnbindTexture(textureReference& tex) {
  tex.array = nullptr;
  return cudaSuccess;
}

// Direct access to the bound texels, row after row with no padding, so texel (x, y) is at y *
// width + x. Null means the caller cannot read directly, and width and height are then left unset.
// The registry is not asked, so the array must outlive its binding.
const float* hostTexels(const textureReference& tex, int& width, int& height) {
  const cudaArray* a = tex.array;
  if (!hostFastPaths() || a == nullptr || a->elementBytes != sizeof(float) ||
      a->desc.f != cudaChannelFormatKindFloat)
    return nullptr;
  width = int(a->width);
  height = int(a->height);
  return reinterpret_cast<const float*>(a->data);
}

}  // namespace trl::device
