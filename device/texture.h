// Arrays and texture references of the CPU backend (a CUDA build takes device/texture_cuda.h).
// An array is a packed two-dimensional grid of texels; a texture reference holds its sampling
// modes and the array it is bound to. Fetches use unnormalised or normalised coordinates, point
// or linear filtering and clamp addressing, with exact single-precision bilinear weights.
#pragma once

#if defined(TRELL_BACKEND_CUDA)
#include "device/texture_cuda.h"
#else

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "device/runtime.h"

namespace trl::device {

enum cudaChannelFormatKind {
  cudaChannelFormatKindSigned = 0,
  cudaChannelFormatKindUnsigned = 1,
  cudaChannelFormatKindFloat = 2,
  cudaChannelFormatKindNone = 3,
};

struct cudaChannelFormatDesc {
  int x = 0, y = 0, z = 0, w = 0;  // bits per component
  cudaChannelFormatKind f = cudaChannelFormatKindNone;
};

cudaChannelFormatDesc cudaCreateChannelDesc(int x, int y, int z, int w, cudaChannelFormatKind f);

// The descriptor of one 32-bit float channel, the only texel format fetches support.
template <class T>
cudaChannelFormatDesc cudaCreateChannelDesc();
template <>
cudaChannelFormatDesc cudaCreateChannelDesc<float>();

enum cudaTextureFilterMode { cudaFilterModePoint = 0, cudaFilterModeLinear = 1 };
enum cudaTextureAddressMode { cudaAddressModeWrap = 0, cudaAddressModeClamp = 1 };
enum cudaTextureReadMode { cudaReadModeElementType = 0 };

struct cudaArray {
  cudaChannelFormatDesc desc;
  size_t width = 0;   // texels per row
  size_t height = 0;  // rows
  size_t elementBytes = 0;
  unsigned char* data = nullptr;
};

cudaError_t cudaMallocArray(cudaArray** array, const cudaChannelFormatDesc* desc, size_t width,
                            size_t height = 0, unsigned flags = 0);
cudaError_t cudaFreeArray(cudaArray* array);
cudaError_t cudaGetChannelDesc(cudaChannelFormatDesc* desc, const cudaArray* array);
// Copies `count` bytes into the array, starting at byte column wOffset of row hOffset and
// continuing row after row.
cudaError_t cudaMemcpyToArray(cudaArray* dst, size_t wOffset, size_t hOffset, const void* src,
                              size_t count, cudaMemcpyKind kind);
cudaError_t cudaMemcpy2DToArray(cudaArray* dst, size_t wOffset, size_t hOffset, const void* src,
                                size_t spitch, size_t width, size_t height, cudaMemcpyKind kind);

// A texture reference. Constructed unnormalised, with point filtering, clamp addressing in
// all three dimensions and one 32-bit float channel. The modes and the binding are atomic, so
// that a reference that several threads set and read (the workers of a launch read the
// launching thread's) is never a data race.
struct textureReference {
  std::atomic<int> normalized{0};
  std::atomic<cudaTextureFilterMode> filterMode{cudaFilterModePoint};
  std::atomic<cudaTextureAddressMode> addressMode[3] = {cudaAddressModeClamp, cudaAddressModeClamp,
                                                        cudaAddressModeClamp};
  cudaChannelFormatDesc channelDesc =
      cudaCreateChannelDesc(32, 0, 0, 0, cudaChannelFormatKindFloat);
  std::atomic<const cudaArray*> array{nullptr};
};

namespace detail {
// Index after clamp addressing; works on the float value so that NaN and huge coordinates
// never reach an integer conversion.
inline int clampIndex(float i, size_t n) {
  if (!(i > 0.0f)) return 0;
  const float last = float(n - 1);
  if (i >= last) return int(n - 1);
  return int(i);
}

inline float texel(const cudaArray& a, int i, int j) {
  float v;
  std::memcpy(&v, a.data + (size_t(j) * a.width + size_t(i)) * a.elementBytes, sizeof v);
  return v;
}
}  // namespace detail

// Fetch of the texel value at (x, y). With point filtering the texel (floor(x), floor(y));
// with linear filtering, xb = x - 0.5, yb = y - 0.5, i = floor(xb), j = floor(yb),
// a = xb - i, b = yb - j and
//   (1-a)(1-b) T(i,j) + a(1-b) T(i+1,j) + (1-a) b T(i,j+1) + a b T(i+1,j+1),
// evaluated in that order in single precision: exact weights, not a GPU's 8-bit fractions.
// Clamp addressing replaces an index outside the array by the nearest edge index (the only
// address mode the system uses; others are treated as clamp). A fetch through an unbound
// reference records cudaErrorInvalidTexture and returns 0.
inline float tex2D(const textureReference& tex, float x, float y) {
  using detail::clampIndex;
  using detail::texel;
  const cudaArray* a = tex.array;
  if (a == nullptr) {
    recordError(cudaErrorInvalidTexture);
    return 0.0f;
  }
  if (tex.normalized) {
    x *= float(a->width);
    y *= float(a->height);
  }
  if (tex.filterMode == cudaFilterModePoint)
    return texel(*a, clampIndex(std::floor(x), a->width), clampIndex(std::floor(y), a->height));
  const float xb = x - 0.5f;
  const float yb = y - 0.5f;
  const float fi = std::floor(xb);
  const float fj = std::floor(yb);
  const float alpha = xb - fi;
  const float beta = yb - fj;
  const int i0 = clampIndex(fi, a->width);
  const int i1 = clampIndex(fi + 1.0f, a->width);
  const int j0 = clampIndex(fj, a->height);
  const int j1 = clampIndex(fj + 1.0f, a->height);
  return (1.0f - alpha) * (1.0f - beta) * texel(*a, i0, j0) +
         alpha * (1.0f - beta) * texel(*a, i1, j0) + (1.0f - alpha) * beta * texel(*a, i0, j1) +
         alpha * beta * texel(*a, i1, j1);
}

// What a kernel body captures of a texture reference: the launching thread's reference
// itself (the workers of a launch read it; its atomics are not copied). A CUDA build captures
// a copy, which device code can read.
struct TextureHandle {
  const textureReference* ref;
  const textureReference& operator*() const { return *ref; }
};
inline TextureHandle launchTexture(const textureReference& tex) {
  return TextureHandle{&tex};
}

}  // namespace trl::device
#endif

// Both backends: the typed form used in declarations (a texture reference of T texels), and
// binding a reference to an array.
namespace trl::device {

template <class T, int Dim = 2, cudaTextureReadMode Mode = cudaReadModeElementType>
struct texture : textureReference {};

cudaError_t cudaBindTextureToArray(textureReference& tex, const cudaArray* array,
                                   const cudaChannelFormatDesc& desc);
cudaError_t cudaBindTextureToArray(textureReference& tex, const cudaArray* array);
cudaError_t cudaUnbindTexture(textureReference& tex);

// The float texels of the array bound to `tex` as a packed plane of width x height that host
// code may read: on the CPU backend while its fast paths run; nullptr when nothing is bound, the
// texels are not one float channel, or the host may not read them (a CUDA array is opaque to
// the host, and the checking mode's arrays are closed to it).
const float* hostTexels(const textureReference& tex, int& width, int& height);

}  // namespace trl::device
