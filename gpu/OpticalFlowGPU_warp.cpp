// Warping of the second image onto the grid of the first by the current flow. The texture
// path stacks the second image into an array read through tex_im; the path the system runs
// applies the same fetch rule to the stacked planes in place, with the same values.
#include "gpu/OpticalFlowGPU_warp.h"

#include <algorithm>
#include <cstdint>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "device/device.h"
#include "gpu/OpticalFlowGPU_conventions.h"
#include "gpu/OpticalFlowGPU_pyramid.h"
#include "gpu/OpticalFlowGPU_textures.h"

using namespace trl::device;

namespace {

// Pixel (x, y) moves to (xw, yw) = (x + u, y + v). Inside the image (the bounds 0 and
// width - 1, height - 1 themselves included) channel c takes sample(xw + 0.5, yw + c height
// + 0.5), the bilinear value of channel c at (xw, yw) in the stacked planes: an inside row
// position never reaches the next channel with a nonzero weight. Outside, the first image's
// own value is kept so that the data term's difference vanishes there.
template <class Sample>
TRELL_HD inline void warpPixel(int x, int y, float* out, const float* first, float* mask,
                               int height, int width, int pitch, const float* u, const float* v,
                               int channels, const Sample& sample) {
  if (x >= width || y >= height) return;
  const int i = y * pitch + x;
  const int planeStride = pitch * height;
  const float xw = float(x) + u[i];
  const float yw = float(y) + v[i];
  if (xw < 0.0f || xw > float(width - 1) || yw < 0.0f || yw > float(height - 1)) {
    mask[i] = 0.0f;
    for (int c = 0; c < channels; ++c) out[i + c * planeStride] = first[i + c * planeStride];
    return;
  }
  mask[i] = 1.0f;
  for (int c = 0; c < channels; ++c)
    out[i + c * planeStride] = sample(xw + 0.5f, (yw + float(c * height)) + 0.5f);
}

// A fetch through the launching thread's tex_im.
struct TextureSample {
  TextureHandle tex;
  TRELL_HD float operator()(float X, float Y) const { return tex2D(*tex, X, Y); }
};

// Reads texel (i, j) of the stacked array straight from the pitched planes.
struct PlaneSample {
  const float* planes;
  int pitch, width, rows;
  TRELL_HD float operator()(float X, float Y) const {
    return trl::gpu::linearFetch(planes, pitch, width, rows, X, Y);
  }
};

void launchTextureWarp(float* out, float* first, float* mask, int height, int width, int pitch,
                       float* u, float* v, int channels) {
  const TextureSample sample{launchTexture(tex_im)};
  launchPixels([=] TRELL_HD(int x, int y) {
    warpPixel(x, y, out, first, mask, height, width, pitch, u, v, channels, sample);
  });
}

#if defined(__AVX2__)
// Texel index after clamp addressing for eight lanes: max(i, 0) turns NaN into 0 (the second
// operand is returned for NaN), then min(., last) and truncation, as clampTexelIndex does
// for every float (valid while n - 1 is exact in float, which the caller checks).
inline __m256i clampIndex8(__m256 i, __m256 last) {
  return _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(i, _mm256_setzero_ps()), last));
}

// Eight pixels of row y at once, each lane computing exactly what warpPixel computes with
// PlaneSample: the same operations in the same order, comparisons that are false for NaN,
// the four neighbours gathered from the stacked planes. Returns the first column left for
// the per-pixel loop.
int warpRowVector(float* out, const float* second, const float* first, float* mask, int height,
                  int width, int pitch, const float* u, const float* v, int channels, int y,
                  int columns) {
  const int planeStride = pitch * height;
  const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
  const __m256 half = _mm256_set1_ps(0.5f);
  const __m256 maxX = _mm256_set1_ps(float(width - 1)), maxY = _mm256_set1_ps(float(height - 1));
  const __m256 lastRow = _mm256_set1_ps(float(height * channels - 1));
  const __m256i pitch8 = _mm256_set1_epi32(pitch);
  const __m256 yf = _mm256_set1_ps(float(y));
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  int x = 0;
  for (; x + 8 <= columns; x += 8) {
    const int i = y * pitch + x;
    const __m256 xf = _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(x), lanes));
    const __m256 xw = _mm256_add_ps(xf, _mm256_loadu_ps(u + i));
    const __m256 yw = _mm256_add_ps(yf, _mm256_loadu_ps(v + i));
    const __m256 outside = _mm256_or_ps(
        _mm256_or_ps(_mm256_cmp_ps(xw, zero, _CMP_LT_OQ), _mm256_cmp_ps(xw, maxX, _CMP_GT_OQ)),
        _mm256_or_ps(_mm256_cmp_ps(yw, zero, _CMP_LT_OQ), _mm256_cmp_ps(yw, maxY, _CMP_GT_OQ)));
    const bool anyOutside = _mm256_movemask_ps(outside) != 0;
    _mm256_storeu_ps(mask + i, _mm256_blendv_ps(one, zero, outside));
    // Column part of the fetch at xw + 0.5, shared by all channels.
    const __m256 xb = _mm256_sub_ps(_mm256_add_ps(xw, half), half);
    const __m256 fi = _mm256_floor_ps(xb);
    const __m256 alpha = _mm256_sub_ps(xb, fi);
    const __m256 oneMinusAlpha = _mm256_sub_ps(one, alpha);
    const __m256i i0 = clampIndex8(fi, maxX);
    const __m256i i1 = clampIndex8(_mm256_add_ps(fi, one), maxX);
    // When the eight lanes' columns lie within 16 columns from `base`, rows are read as two
    // registers and distributed by permutes instead of gathered.
    const int base = std::max(0, std::min(_mm256_cvtsi256_si32(i0) - 4, width - 16));
    const __m256i rel0 = _mm256_sub_epi32(i0, _mm256_set1_epi32(base));
    const __m256i rel1 = _mm256_sub_epi32(i1, _mm256_set1_epi32(base));
    const bool columnsInWindow =
        width >= 16 && _mm256_testz_si256(_mm256_or_si256(rel0, rel1), _mm256_set1_epi32(~15));
    const __m256 high0 = _mm256_castsi256_ps(_mm256_cmpgt_epi32(rel0, _mm256_set1_epi32(7)));
    const __m256 high1 = _mm256_castsi256_ps(_mm256_cmpgt_epi32(rel1, _mm256_set1_epi32(7)));
    for (int c = 0; c < channels; ++c) {
      const int k = i + c * planeStride;
      const __m256 Y = _mm256_add_ps(_mm256_add_ps(yw, _mm256_set1_ps(float(c * height))), half);
      const __m256 yb = _mm256_sub_ps(Y, half);
      const __m256 fj = _mm256_floor_ps(yb);
      const __m256 beta = _mm256_sub_ps(yb, fj);
      const __m256 oneMinusBeta = _mm256_sub_ps(one, beta);
      const __m256i r0 = _mm256_mullo_epi32(clampIndex8(fj, lastRow), pitch8);
      const __m256i r1 = _mm256_mullo_epi32(clampIndex8(_mm256_add_ps(fj, one), lastRow), pitch8);
      const int row0 = _mm256_cvtsi256_si32(r0), row1 = _mm256_cvtsi256_si32(r1);
      const bool oneRowPair = _mm256_movemask_epi8(_mm256_and_si256(
                                  _mm256_cmpeq_epi32(r0, _mm256_set1_epi32(row0)),
                                  _mm256_cmpeq_epi32(r1, _mm256_set1_epi32(row1)))) == -1;
      __m256 t00, t10, t01, t11;
      if (columnsInWindow && oneRowPair) {
        const float* p0 = second + row0 + base;
        const float* p1 = second + row1 + base;
        const __m256 a0 = _mm256_loadu_ps(p0), a1 = _mm256_loadu_ps(p0 + 8);
        const __m256 b0 = _mm256_loadu_ps(p1), b1 = _mm256_loadu_ps(p1 + 8);
        auto pick = [](__m256 lo, __m256 hi, __m256i rel, __m256 high) {
          return _mm256_blendv_ps(_mm256_permutevar8x32_ps(lo, rel),
                                  _mm256_permutevar8x32_ps(hi, rel), high);
        };
        t00 = pick(a0, a1, rel0, high0);
        t10 = pick(a0, a1, rel1, high1);
        t01 = pick(b0, b1, rel0, high0);
        t11 = pick(b0, b1, rel1, high1);
      } else {
        t00 = _mm256_i32gather_ps(second, _mm256_add_epi32(r0, i0), 4);
        t10 = _mm256_i32gather_ps(second, _mm256_add_epi32(r0, i1), 4);
        t01 = _mm256_i32gather_ps(second, _mm256_add_epi32(r1, i0), 4);
        t11 = _mm256_i32gather_ps(second, _mm256_add_epi32(r1, i1), 4);
      }
      // (1-a)(1-b) T00 + a(1-b) T10 + (1-a) b T01 + a b T11, left to right.
      __m256 s = _mm256_mul_ps(_mm256_mul_ps(oneMinusAlpha, oneMinusBeta), t00);
      s = _mm256_add_ps(s, _mm256_mul_ps(_mm256_mul_ps(alpha, oneMinusBeta), t10));
      s = _mm256_add_ps(s, _mm256_mul_ps(_mm256_mul_ps(oneMinusAlpha, beta), t01));
      s = _mm256_add_ps(s, _mm256_mul_ps(_mm256_mul_ps(alpha, beta), t11));
      if (anyOutside) s = _mm256_blendv_ps(s, _mm256_loadu_ps(first + k), outside);
      _mm256_storeu_ps(out + k, s);
    }
  }
  return x;
}

// The vector rows need every index exact in float and every offset in 32 bits.
bool vectorRowsApply(int height, int width, int pitch, int channels) {
  const long rows = long(height) * channels;
  return rows < (1L << 24) && width < (1 << 24) && rows * long(pitch) < (1L << 31);
}
#else
int warpRowVector(float*, const float*, const float*, float*, int, int, int, const float*,
                  const float*, int, int, int) {
  return 0;
}
bool vectorRowsApply(int, int, int, int) {
  return false;
}
#endif

bool overlaps(const float* a, size_t aCount, const float* b, size_t bCount) {
  const auto pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
  return pa < pb + bCount * sizeof(float) && pb < pa + aCount * sizeof(float);
}

}  // namespace

void warp_motion_kernel(float* out, float* first, float* mask, int height, int width, int pitch,
                        float* u, float* v) {
  launchTextureWarp(out, first, mask, height, width, pitch, u, v, 3);
}

void warp_motion_1chan_kernel(float* out, float* first, float* mask, int height, int width,
                              int pitch, float* u, float* v) {
  launchTextureWarp(out, first, mask, height, width, pitch, u, v, 1);
}

void gWarpMotion(float* out, float* u, float* v, float* second, float* first, int channels,
                 float* mask, int height, int width, int pitch) {
  // The direct path needs what the array copy would have checked (positive extents, rows
  // inside the pitch, the stack inside device memory) and an out that does not overlap the
  // second image (the copy made that safe). Otherwise, and without the host's fast paths, the
  // texture path runs (and reports).
  const bool sized = channels > 0 && height > 0 && width > 0 && width <= pitch;
  const size_t span = sized ? size_t(height) * size_t(channels - 1) * size_t(pitch) +
                                  size_t(height - 1) * size_t(pitch) + size_t(width)
                            : 0;
  if (!hostFastPaths() || !sized || !isDeviceRange(second, span * sizeof(float)) ||
      overlaps(out, span, second, span)) {
    trl::gpu::gWarpMotionTexture(out, u, v, second, first, channels, mask, height, width, pitch);
    return;
  }
  trl::gpu::setLinearClamp(tex_im);
  if (cudaConfigureCall(pixelGrid(width, height), pixelBlock()) == cudaSuccess)
    trl::gpu::warpMotionDirect_kernel(out, second, first, mask, height, width, pitch, u, v,
                                      channels);
  cudaThreadSynchronize();
  CUT_CHECK_ERROR("warp over");
  cudaUnbindTexture(tex_im);
}

namespace trl::gpu {

void gWarpMotionTexture(float* out, float* u, float* v, float* second, float* first, int channels,
                        float* mask, int height, int width, int pitch) {
  // A stack of no planes has nothing to warp and no mask to give: a caller's error.
  if (channels <= 0) CUDA_SAFE_CALL(cudaErrorInvalidValue);
  cudaChannelFormatDesc desc = cudaCreateChannelDesc(32, 0, 0, 0, cudaChannelFormatKindFloat);
  cudaArray* array = nullptr;
  CUDA_SAFE_CALL(cudaMallocArray(&array, &desc, size_t(width), size_t(height) * size_t(channels)));
  setLinearClamp(tex_im);
  cudaChannelFormatDesc arrayDesc;
  if (cudaGetChannelDesc(&arrayDesc, array) == cudaSuccess)
    cudaBindTextureToArray(tex_im, array, arrayDesc);
  CUDA_SAFE_CALL(cudaMemcpy2DToArray(array, 0, 0, second, size_t(pitch) * sizeof(float),
                                     size_t(width) * sizeof(float),
                                     size_t(height) * size_t(channels), cudaMemcpyDeviceToDevice));
  if (cudaConfigureCall(pixelGrid(width, height), pixelBlock()) == cudaSuccess) {
    if (channels == 3)
      warp_motion_kernel(out, first, mask, height, width, pitch, u, v);
    else if (channels == 1)
      warp_motion_1chan_kernel(out, first, mask, height, width, pitch, u, v);
    else
      warpMotionChannels_kernel(out, first, mask, height, width, pitch, u, v, channels);
  }
  cudaThreadSynchronize();
  CUT_CHECK_ERROR("warp over");
  cudaUnbindTexture(tex_im);
  CUDA_SAFE_CALL(cudaFreeArray(array));
}

void warpMotionChannels_kernel(float* out, float* first, float* mask, int height, int width,
                               int pitch, float* u, float* v, int channels) {
  launchTextureWarp(out, first, mask, height, width, pitch, u, v, channels);
}

void warpMotionDirect_kernel(float* out, const float* second, float* first, float* mask, int height,
                             int width, int pitch, float* u, float* v, int channels) {
  int columns = 0, rows = 0;
  if (!takeCoveredExtent(width, height, columns, rows)) return;
  const PlaneSample sample{second, pitch, width, height * channels};
  const bool vector = vectorRowsApply(height, width, pitch, channels);
  forEachRow(rows, long(rows) * columns, [&](int y) {
    const int x0 = vector ? warpRowVector(out, second, first, mask, height, width, pitch, u, v,
                                          channels, y, columns)
                          : 0;
    for (int x = x0; x < columns; ++x)
      warpPixel(x, y, out, first, mask, height, width, pitch, u, v, channels, sample);
  });
}

}  // namespace trl::gpu
