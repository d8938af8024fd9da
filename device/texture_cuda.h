// Arrays and texture references of the CUDA backend. Arrays, channel descriptors and the
// sampling modes are the real runtime's; CUDA 13 has no texture references, so a reference is
// ours: its modes and a texture object of the bound array, created with point filtering so
// that the fetch below forms the linear filter with exact single-precision weights, as the CPU
// backend does (not the hardware's 8-bit fractions). Included by device/texture.h when the
// build's backend is CUDA (TRELL_BACKEND_CUDA).
#pragma once

#include <cuda_runtime.h>

#include <cmath>
#include <cstddef>

#include "device/hd.h"
#include "device/runtime.h"

namespace trl::device {

using ::cudaAddressModeClamp;
using ::cudaAddressModeWrap;
using ::cudaArray;
using ::cudaChannelFormatDesc;
using ::cudaChannelFormatKind;
using ::cudaChannelFormatKindFloat;
using ::cudaChannelFormatKindNone;
using ::cudaChannelFormatKindSigned;
using ::cudaChannelFormatKindUnsigned;
using ::cudaCreateChannelDesc;
using ::cudaFilterModeLinear;
using ::cudaFilterModePoint;
using ::cudaFreeArray;
using ::cudaGetChannelDesc;
using ::cudaMallocArray;
using ::cudaMemcpy2DToArray;
using ::cudaMemcpyToArray;
using ::cudaReadModeElementType;
using ::cudaTextureAddressMode;
using ::cudaTextureFilterMode;
using ::cudaTextureReadMode;

// A texture reference: the modes the device code sets, and the texture object and extent of
// the array it is bound to (0 when unbound). Passed to kernels by value.
struct textureReference {
  int normalized = 0;
  cudaTextureFilterMode filterMode = cudaFilterModePoint;
  cudaTextureAddressMode addressMode[3] = {cudaAddressModeClamp, cudaAddressModeClamp,
                                           cudaAddressModeClamp};
  cudaChannelFormatDesc channelDesc = {32, 0, 0, 0, cudaChannelFormatKindFloat};
  cudaTextureObject_t object = 0;
  int width = 0, height = 0;
};

namespace detail {
// Index after clamp addressing, on the float value (as the CPU backend clamps).
TRELL_HD inline int clampIndex(float i, int n) {
  if (!(i > 0.0f)) return 0;
  const float last = float(n - 1);
  if (i >= last) return n - 1;
  return int(i);
}
// Texel (i, j) of the bound array. The host cannot read a device array: there the fetch
// records cudaErrorInvalidTexture and gives 0, as a fetch through an unbound reference.
TRELL_HD inline float texel(const textureReference& tex, int i, int j) {
#if defined(__CUDA_ARCH__)
  return tex2D<float>(tex.object, float(i) + 0.5f, float(j) + 0.5f);
#else
  (void)tex, (void)i, (void)j;
  recordError(cudaErrorInvalidTexture);
  return 0.0f;
#endif
}
}  // namespace detail

// The CPU backend's fetch rule, term for term (device/texture.h).
TRELL_HD inline float tex2D(const textureReference& tex, float x, float y) {
  using detail::clampIndex;
  using detail::texel;
  if (tex.normalized) {
    x *= float(tex.width);
    y *= float(tex.height);
  }
  if (tex.filterMode == cudaFilterModePoint)
    return texel(tex, clampIndex(floorf(x), tex.width), clampIndex(floorf(y), tex.height));
  const float xb = x - 0.5f;
  const float yb = y - 0.5f;
  const float fi = floorf(xb);
  const float fj = floorf(yb);
  const float alpha = xb - fi;
  const float beta = yb - fj;
  const int i0 = clampIndex(fi, tex.width);
  const int i1 = clampIndex(fi + 1.0f, tex.width);
  const int j0 = clampIndex(fj, tex.height);
  const int j1 = clampIndex(fj + 1.0f, tex.height);
  return (1.0f - alpha) * (1.0f - beta) * texel(tex, i0, j0) +
         alpha * (1.0f - beta) * texel(tex, i1, j0) + (1.0f - alpha) * beta * texel(tex, i0, j1) +
         alpha * beta * texel(tex, i1, j1);
}

// What a kernel body captures of a texture reference: a copy (its modes and texture object),
// which device code reads.
struct TextureHandle {
  textureReference ref;
  TRELL_HD const textureReference& operator*() const { return ref; }
};
inline TextureHandle launchTexture(const textureReference& tex) {
  return TextureHandle{tex};
}

}  // namespace trl::device
