// Area reduction and bilinear enlargement of device planes, and the host reference
// downsampleCPU. The per-pixel forms below are the reference; the kernels the system calls
// hoist everything that depends on one axis only into tables built once per launch.
#include "gpu/OpticalFlowGPU_pyramid.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "device/device.h"
#include "gpu/OpticalFlowGPU_conventions.h"
#include "gpu/OpticalFlowGPU_textures.h"

using namespace trell::device;

namespace {

// ---- Area reduction, per pixel ------------------------------------------------------------
// Output pixel (x, y) covers [x fx, (x+1) fx) x [y fy, (y+1) fy) of the input. Rows j = y0 ...
// and, inside each, columns i = x0 ... are visited; a further row while the previous j < y1
// and j + 1 < inHeight (columns likewise), so nothing past the input is read. The overlap
// weight is formed as (first-row part) * (first-column part) * ry * rx, each factor applied
// only where it applies, in single precision; the sum is a chain of fused multiply-adds.

struct Footprint {
  float s;     // start in input pixels
  int first;   // floor(s)
  int last;    // floor(end)
  float tail;  // end - floor(end): the share of pixel `last`
};

TRELL_HD inline Footprint footprint(int o, float f) {
  Footprint p;
  p.s = float(o) * f;
  const float e = float(o + 1) * f;
  p.first = int(std::floor(p.s));
  const float fe = std::floor(e);
  p.last = int(fe);
  p.tail = e - fe;
  return p;
}

TRELL_HD inline bool visitNext(int k, const Footprint& p, int inSize) {
  return k < p.last && k + 1 < inSize;
}

// Overlap weight of input pixel (i, j) with the footprints px (columns) and py (rows).
TRELL_HD inline float overlap(int i, int j, const Footprint& px, const Footprint& py) {
  float w = py.s - float(j) > 0.0f ? (1.0f - py.s) + float(j) : 1.0f;
  if (px.s - float(i) > 0.0f) w = w * ((1.0f - px.s) + float(i));
  if (j == py.last) w = w * py.tail;
  if (i == px.last) w = w * px.tail;
  return w;
}

TRELL_HD inline void downsamplePixel(int x, int y, const float* in, int inHeight, int inWidth,
                                     int inPitch, float* out, int outHeight, int outWidth,
                                     int outPitch) {
  if (x >= outWidth || y >= outHeight) return;
  const float fx = float(inWidth) / float(outWidth);
  const float fy = float(inHeight) / float(outHeight);
  const Footprint px = footprint(x, fx);
  const Footprint py = footprint(y, fy);
  float sum = 0.0f;
  for (int j = py.first;; ++j) {
    for (int i = px.first;; ++i) {
      sum = std::fma(overlap(i, j, px, py), in[j * inPitch + i], sum);
      if (!visitNext(i, px, inWidth)) break;
    }
    if (!visitNext(j, py, inHeight)) break;
  }
  // Divided by the nominal footprint area, not by the sum of the weights.
  out[y * outPitch + x] = sum / (fx * fy);
}

TRELL_HD inline void downsampleWeightedPixel(int x, int y, const float* in, int inHeight,
                                             int inWidth, int inPitch, float* out, int outHeight,
                                             int outWidth, int outPitch, const float* weight) {
  if (x >= outWidth || y >= outHeight) return;
  const float fx = float(inWidth) / float(outWidth);
  const float fy = float(inHeight) / float(outHeight);
  const Footprint px = footprint(x, fx);
  const Footprint py = footprint(y, fy);
  float num = 0.0f;
  float den = 0.0f;
  for (int j = py.first;; ++j) {
    for (int i = px.first;; ++i) {
      const int k = j * inPitch + i;
      const float m = weight[k];
      if (m > 0.0f) {  // zero, negative and NaN weights contribute nothing
        const float c = m * overlap(i, j, px, py);
        num = std::fma(c, in[k], num);
        den = den + c;
      }
      if (!visitNext(i, px, inWidth)) break;
    }
    if (!visitNext(j, py, inHeight)) break;
  }
  out[y * outPitch + x] = num / den;  // 0/0 = NaN where no pixel carries weight
}

// ---- Area reduction, table-driven ---------------------------------------------------------
// The footprint of a column depends on x only and that of a row on y only, so both are
// tabulated once per launch: the first input index, the number of visited pixels and, per
// visited pixel t, its first-pixel factor lead[t] and its last-pixel factor tail[t] (1 where
// the factor does not apply; multiplying by 1 is exact, so ((A C) R) X with the row factors
// A, R and the column factors C, X is bit for bit the conditional product above).

struct AxisTaps {
  int maxTaps = 0;
  std::vector<int> first, count;
  std::vector<float> lead, tail;  // [o * maxTaps + t]
  std::vector<float> both;        // lead * tail: the weight where the other axis gives 1
};

AxisTaps tabulate(int outputs, int inSize, float f) {
  AxisTaps a;
  a.first.resize(outputs);
  a.count.resize(outputs);
  for (int o = 0; o < outputs; ++o) {
    const Footprint p = footprint(o, f);
    a.first[o] = p.first;
    a.count[o] = 1 + std::max(0, std::min(p.last, inSize - 1) - p.first);
    a.maxTaps = std::max(a.maxTaps, a.count[o]);
  }
  const size_t m = size_t(a.maxTaps);
  a.lead.assign(size_t(outputs) * m, 1.0f);
  a.tail.assign(size_t(outputs) * m, 1.0f);
  a.both.assign(size_t(outputs) * m, 1.0f);
  for (int o = 0; o < outputs; ++o) {
    const Footprint p = footprint(o, f);
    for (int t = 0; t < a.count[o]; ++t) {
      const int k = p.first + t;
      const size_t at = size_t(o) * m + size_t(t);
      if (p.s - float(k) > 0.0f) a.lead[at] = (1.0f - p.s) + float(k);
      if (k == p.last) a.tail[at] = p.tail;
      a.both[at] = a.lead[at] * a.tail[at];
    }
  }
  return a;
}

// Weight of column tap t of output column x in row tap k of the current output row; rows
// whose two factors are 1 use the column's own product (1 C) 1 X = C X.
struct RowTaps {
  const AxisTaps& rows;
  int y;
  bool plainRow(int k) const {
    const size_t at = size_t(y) * size_t(rows.maxTaps) + size_t(k);
    return rows.lead[at] == 1.0f && rows.tail[at] == 1.0f;
  }
  float lead(int k) const { return rows.lead[size_t(y) * size_t(rows.maxTaps) + size_t(k)]; }
  float tail(int k) const { return rows.tail[size_t(y) * size_t(rows.maxTaps) + size_t(k)]; }
};

void downsampleRows(const float* in, int inHeight, int inWidth, int inPitch, float* out,
                    int outHeight, int outWidth, int outPitch, const float* weight) {
  int columns = 0, rows = 0;
  if (!trell::gpu::takeCoveredExtent(outWidth, outHeight, columns, rows)) return;
  const float fx = float(inWidth) / float(outWidth);
  const float fy = float(inHeight) / float(outHeight);
  const float area = fx * fy;
  const AxisTaps cx = tabulate(columns, inWidth, fx);
  const AxisTaps cy = tabulate(rows, inHeight, fy);
  const size_t mx = size_t(cx.maxTaps);

  trell::gpu::forEachRow(rows, long(rows) * columns, [&](int y) {
    const RowTaps ry{cy, y};
    const int j0 = cy.first[y];
    const int nj = cy.count[y];
    float* dst = out + y * outPitch;
    for (int x = 0; x < columns; ++x) {
      const int i0 = cx.first[x];
      const int ni = cx.count[x];
      const float* lead = &cx.lead[size_t(x) * mx];
      const float* tail = &cx.tail[size_t(x) * mx];
      const float* both = &cx.both[size_t(x) * mx];
      if (weight == nullptr) {
        float sum = 0.0f;
        for (int k = 0; k < nj; ++k) {
          const float* src = in + (j0 + k) * inPitch + i0;
          if (ry.plainRow(k)) {
            for (int t = 0; t < ni; ++t) sum = std::fma(both[t], src[t], sum);
          } else {
            const float a = ry.lead(k), r = ry.tail(k);
            for (int t = 0; t < ni; ++t) sum = std::fma(((a * lead[t]) * r) * tail[t], src[t], sum);
          }
        }
        dst[x] = sum / area;
      } else {
        float num = 0.0f, den = 0.0f;
        for (int k = 0; k < nj; ++k) {
          const int base = (j0 + k) * inPitch + i0;
          const float a = ry.lead(k), r = ry.tail(k);
          for (int t = 0; t < ni; ++t) {
            const float m = weight[base + t];
            if (m > 0.0f) {
              const float c = m * (((a * lead[t]) * r) * tail[t]);
              num = std::fma(c, in[base + t], num);
              den = den + c;
            }
          }
        }
        dst[x] = num / den;
      }
    }
  });
}

// ---- Enlargement ---------------------------------------------------------------------------

TRELL_HD inline void interpolatePixel(int x, int y, float* out, int height, int width, int pitch,
                                      float scale) {
  if (x >= width || y >= height) return;
  out[y * pitch + x] = tex2D(tex_im, float(x) / scale + 0.5f, float(y) / scale + 0.5f);
}

// One axis of the enlargement: the clamped neighbours and the weights of output position o,
// formed as the linear fetch at o / scale + 0.5 forms them.
struct LinearTaps {
  std::vector<int> i0, i1;
  std::vector<float> w0, w1;  // 1 - alpha, alpha
};

LinearTaps tabulateLinear(int outputs, int inSize, float scale) {
  LinearTaps t;
  t.i0.resize(outputs);
  t.i1.resize(outputs);
  t.w0.resize(outputs);
  t.w1.resize(outputs);
  for (int o = 0; o < outputs; ++o) {
    const float xb = (float(o) / scale + 0.5f) - 0.5f;
    const float fi = std::floor(xb);
    const float alpha = xb - fi;
    t.i0[o] = trell::gpu::clampTexelIndex(fi, inSize);
    t.i1[o] = trell::gpu::clampTexelIndex(fi + 1.0f, inSize);
    t.w0[o] = 1.0f - alpha;
    t.w1[o] = alpha;
  }
  return t;
}

bool overlaps(const float* a, size_t aCount, const float* b, size_t bCount) {
  const auto pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
  return pa < pb + bCount * sizeof(float) && pb < pa + aCount * sizeof(float);
}

// Elements a plane of rows x width with row stride pitch spans (0 if empty).
size_t planeSpan(int rows, int width, int pitch) {
  if (rows <= 0 || width <= 0) return 0;
  return size_t(rows - 1) * size_t(pitch) + size_t(width);
}

}  // namespace

// ---- Exported entries ----------------------------------------------------------------------

void downsample(float* in, int inHeight, int inWidth, int inPitch, float* out, int outHeight,
                int outWidth, int outPitch, float* weight) {
  if (cudaConfigureCall(pixelGrid(outWidth, outHeight), pixelBlock()) != cudaSuccess) return;
  if (weight != nullptr)
    downsample_kernel(in, inHeight, inWidth, inPitch, out, outHeight, outWidth, outPitch, weight,
                      1);
  else
    downsample_kernel(in, inHeight, inWidth, inPitch, out, outHeight, outWidth, outPitch, 1);
}

void downsample_kernel(float* in, int inHeight, int inWidth, int inPitch, float* out, int outHeight,
                       int outWidth, int outPitch, int) {
  downsampleRows(in, inHeight, inWidth, inPitch, out, outHeight, outWidth, outPitch, nullptr);
}

void downsample_kernel(float* in, int inHeight, int inWidth, int inPitch, float* out, int outHeight,
                       int outWidth, int outPitch, float* weight, int) {
  downsampleRows(in, inHeight, inWidth, inPitch, out, outHeight, outWidth, outPitch, weight);
}

void interpolate_kernel(float* out, int height, int width, int pitch, int, int, int, float scale) {
  launchPixels([=](int x, int y) { interpolatePixel(x, y, out, height, width, pitch, scale); });
}

void gInterpolate(float* out, int height, int width, int pitch, float* in, int inHeight,
                  int inWidth, int inPitch, float scale) {
  // Reading the source plane directly gives the fetch's values without the array copy.
  // Where the texture path would fail (bad extents, a source outside device memory) or
  // where out overlaps the source (the copy makes that safe), it runs instead.
  const size_t inSpan = planeSpan(inHeight, inWidth, inPitch);
  const bool direct = inWidth > 0 && inHeight > 0 && inWidth <= inPitch &&
                      isDeviceRange(in, inSpan * sizeof(float)) &&
                      !overlaps(out, planeSpan(height, width, pitch), in, inSpan);
  if (!direct) {
    trell::gpu::gInterpolateTexture(out, height, width, pitch, in, inHeight, inWidth, inPitch,
                                    scale);
    return;
  }
  trell::gpu::setLinearClamp(tex_im);
  if (cudaConfigureCall(pixelGrid(width, height), pixelBlock()) == cudaSuccess)
    trell::gpu::interpolateDirect_kernel(out, height, width, pitch, in, inHeight, inWidth, inPitch,
                                         scale);
  cudaThreadSynchronize();
  CUT_CHECK_ERROR("Inteprolation");
  cudaUnbindTexture(tex_im);
}

void downsampleCPU(float* in, int height, int width, float* out, int outHeight, int outWidth,
                   int channels) {
  if (height <= 0 || width <= 0 || outHeight <= 0 || outWidth <= 0 || channels <= 0) return;
  // Integral of src over each target interval of length n / m source pixels, handing out
  // each source pixel's unit length with a running remainder: take = min(share still to
  // fill, part of the pixel not yet handed out).
  auto sweep = [](const float* src, size_t srcStride, int n, float* dst, size_t dstStride, int m) {
    for (int t = 0; t < m; ++t) dst[size_t(t) * dstStride] = 0.0f;
    const float f = float(n) / float(m);
    float r = f, c = 1.0f;
    for (int s = 0, t = 0; s < n && t < m;) {
      const float take = std::min(r, c);
      dst[size_t(t) * dstStride] += src[size_t(s) * srcStride] * take;
      r -= take;
      c -= take;
      if (c <= 0.0f) {
        ++s;
        c = 1.0f;
      }
      if (r <= 0.0f) {
        ++t;
        r = f;
      }
    }
  };
  const size_t inPlane = size_t(height) * size_t(width);
  const size_t outPlane = size_t(outHeight) * size_t(outWidth);
  const float toMean = float(outPlane) / float(inPlane);
  std::vector<float> rows(size_t(height) * size_t(outWidth));
  for (int z = 0; z < channels; ++z) {
    const float* src = in + size_t(z) * inPlane;
    float* dst = out + size_t(z) * outPlane;
    for (int y = 0; y < height; ++y)
      sweep(src + size_t(y) * width, 1, width, rows.data() + size_t(y) * outWidth, 1, outWidth);
    for (int x = 0; x < outWidth; ++x)
      sweep(rows.data() + x, size_t(outWidth), height, dst + x, size_t(outWidth), outHeight);
    for (size_t k = 0; k < outPlane; ++k) dst[k] *= toMean;
  }
}

namespace trell::gpu {

void downsamplePixelwise_kernel(float* in, int inHeight, int inWidth, int inPitch, float* out,
                                int outHeight, int outWidth, int outPitch) {
  launchPixels([=](int x, int y) {
    downsamplePixel(x, y, in, inHeight, inWidth, inPitch, out, outHeight, outWidth, outPitch);
  });
}

void downsamplePixelwise_kernel(float* in, int inHeight, int inWidth, int inPitch, float* out,
                                int outHeight, int outWidth, int outPitch, float* weight) {
  launchPixels([=](int x, int y) {
    downsampleWeightedPixel(x, y, in, inHeight, inWidth, inPitch, out, outHeight, outWidth,
                            outPitch, weight);
  });
}

void gInterpolateTexture(float* out, int height, int width, int pitch, float* in, int inHeight,
                         int inWidth, int inPitch, float scale) {
  cudaChannelFormatDesc desc = cudaCreateChannelDesc(32, 0, 0, 0, cudaChannelFormatKindFloat);
  cudaArray* array = nullptr;
  CUDA_SAFE_CALL(cudaMallocArray(&array, &desc, size_t(inWidth), size_t(inHeight)));
  setLinearClamp(tex_im);
  cudaChannelFormatDesc arrayDesc;
  if (cudaGetChannelDesc(&arrayDesc, array) == cudaSuccess)
    cudaBindTextureToArray(tex_im, array, arrayDesc);
  CUDA_SAFE_CALL(cudaMemcpy2DToArray(array, 0, 0, in, size_t(inPitch) * sizeof(float),
                                     size_t(inWidth) * sizeof(float), size_t(inHeight),
                                     cudaMemcpyDeviceToDevice));
  if (cudaConfigureCall(pixelGrid(width, height), pixelBlock()) == cudaSuccess)
    interpolate_kernel(out, height, width, pitch, inHeight, inWidth, inPitch, scale);
  cudaThreadSynchronize();
  CUT_CHECK_ERROR("Inteprolation");
  cudaUnbindTexture(tex_im);
  CUDA_SAFE_CALL(cudaFreeArray(array));
}

void interpolateDirect_kernel(float* out, int height, int width, int pitch, const float* in,
                              int inHeight, int inWidth, int inPitch, float scale) {
  int columns = 0, rows = 0;
  if (!takeCoveredExtent(width, height, columns, rows)) return;
  const LinearTaps tx = tabulateLinear(columns, inWidth, scale);
  const LinearTaps ty = tabulateLinear(rows, inHeight, scale);
  forEachRow(rows, long(rows) * columns, [&](int y) {
    const float* r0 = in + size_t(ty.i0[y]) * size_t(inPitch);
    const float* r1 = in + size_t(ty.i1[y]) * size_t(inPitch);
    const float b0 = ty.w0[y], b1 = ty.w1[y];
    float* dst = out + y * pitch;
    for (int x = 0; x < columns; ++x) {
      const float a0 = tx.w0[x], a1 = tx.w1[x];
      const int i0 = tx.i0[x], i1 = tx.i1[x];
      // The fetch's order: (1-a)(1-b) T00 + a(1-b) T10 + (1-a) b T01 + a b T11.
      dst[x] = a0 * b0 * r0[i0] + a1 * b0 * r0[i1] + a0 * b1 * r1[i0] + a1 * b1 * r1[i1];
    }
  });
}

}  // namespace trell::gpu
