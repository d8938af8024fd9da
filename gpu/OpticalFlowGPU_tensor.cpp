// Motion tensors, robust data weights and smoothness diffusivities: the kernels (vectorised row
// paths beside their per-pixel forms), the fused row sweeps that MakeST and gDiffusivity run,
// the reference sequences of filter passes they are tested against, and the host-side checks.
#include "gpu/OpticalFlowGPU_tensor.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "gpu/Filters.h"
#include "gpu/OpticalFlowGPU_conventions.h"

using namespace trl::device;

// Turns the derivatives of an image pair into motion tensors summed over channels, the tensors and
// flow increments into per-pixel weights, and the flow fields into link diffusivities. MakeST and
// gDiffusivity work through bands of rows on scratch private to each thread; when hostFastPaths()
// is false they run whole-plane filter passes instead. The kernels need a launch configuration set
// just before each call, and choose between a row path and a per-pixel form by the same switch.
// MakeST adds to its tensors, so the caller clears them first, while gDiffusivity overwrites its
// outputs.
const float kDerivativeTaps5[5] = {float(1.0 / 12.0), float(-8.0 / 12.0), 0.0f, float(8.0 / 12.0),
                                   float(-1.0 / 12.0)};
// Weights for the samples at offsets -1, 0 and 1. On a ramp of slope 1 they give 0.5 + 0.5 = 1;
// the five taps above give (-2 + 8 + 8 - 2) / 12 = 1 on the same ramp, so both derivatives are per
// pixel.
const float kCentralTaps3[3] = {-0.5f, 0.0f, 0.5f};

namespace {

// Pitch counts floats, not bytes, so plane k of a stack starts k strides after the first. Both
// factors are widened before the product, which keeps large planes from overflowing int.
size_t planeStride(int pitch, int height) {
  return size_t(pitch) * size_t(height);
}

// Replicates the border: with n = 5, index -2 becomes 0 and 6 becomes 4. n must be at least 1,
// since no valid index exists otherwise.
int clampIndex(int i, int n) {
  return i < 0 ? 0 : (i >= n ? n - 1 : i);
}

// Rows of scratch for the row paths, one buffer per slot and worker thread, grown on demand.
// Each function owns a slot, so that nested row functions never share a buffer.
enum ScratchSlot { kSlotTensorBand, kSlotDiffusivity, kSlotRowHelper, kSlotCount };
// The returned pointer holds until the same thread asks for more floats in the same slot, because
// growing may move the buffer. Old values are left in place, so callers must write each row before
// reading it.
float* scratchRows(ScratchSlot slot, size_t floats) {
  thread_local std::vector<float> buffers[kSlotCount];
  std::vector<float>& buffer = buffers[slot];
  if (buffer.size() < floats) buffer.resize(floats);
  return buffer.data();
}

// out = d/dx in along one row with replicated borders (5-tap derivative).
void derivativeRowX(float* out, const float* in, int width) {
  // Used for the two pixels at each end, whose five-sample window reaches outside the row. The
  // output must not alias the input, as later pixels still read the two samples to their left.
  auto clamped = [&](int x) {
    return derivative5(in[clampIndex(x - 2, width)], in[clampIndex(x - 1, width)], in[x],
                       in[clampIndex(x + 1, width)], in[clampIndex(x + 2, width)]);
  };
  // The three ranges cover each pixel once for small widths too. With width 3 this loop does 0 and
  // 1, the middle loop is empty and the last one does 2; with width 1 just this loop runs.
  for (int x = 0; x < std::min(2, width); ++x) out[x] = clamped(x);
  for (int x = 2; x < width - 2; ++x)
    out[x] = derivative5(in[x - 2], in[x - 1], in[x], in[x + 1], in[x + 2]);
  for (int x = std::max(2, width - 2); x < width; ++x) out[x] = clamped(x);
}

// out = d/dy at the middle of five rows (already clamped to the image).
void derivativeRowsY(float* out, const float* r0, const float* r1, const float* r2, const float* r3,
                     const float* r4, int width) {
  for (int x = 0; x < width; ++x) out[x] = derivative5(r0[x], r1[x], r2[x], r3[x], r4[x]);
}

// out = central difference along one row with replicated borders.
void centralRowX(float* out, const float* in, int width) {
  const int last = width - 1;
  // With a width of 1 the index min(1, 0) stays at 0, so all three samples are the same pixel. The
  // width must be at least 1, since out[0] is written unconditionally.
  out[0] = centralDifference(in[0], in[0], in[std::min(1, last)]);
  for (int x = 1; x < last; ++x) out[x] = centralDifference(in[x - 1], in[x], in[x + 1]);
  // Skipped for a single column, where the first pixel is also the last and is already done.
  if (last > 0) out[last] = centralDifference(in[last - 1], in[last], in[last]);
}

// Row r of W = base + increment.
void sumRow(float* out, const float* base, const float* increment, int width) {
  for (int x = 0; x < width; ++x) out[x] = base[x] + increment[x];
}

}  // namespace

// ---- Row paths ----------------------------------------------------------------------------

void reciprocalRootRow(float* out, const float* squares, const float* numerators, double numerator,
                       bool negativeAsZero, int n) {
  // Shared by the vector loop and the scalar tail: with n = 10 the first handles 0 to 7 in two
  // steps and the tail handles 8 and 9. Without AVX the tail does the whole row.
  int x = 0;
#if defined(__AVX__)
  // Exactly the scalar operations below, four at a time: widening is exact, the sum, root and
  // quotient are correctly rounded, the narrowing rounds to nearest as a cast does.
  const __m256d eps = _mm256_set1_pd(1e-6), zero = _mm256_setzero_pd();
  // Used when no numerator row is given; a non-null `numerators` takes precedence over this value.
  const __m256d constant = _mm256_set1_pd(numerator);
  for (; x + 4 <= n; x += 4) {
    // Each block is loaded before its result is stored, so `out` may be the same row as `squares`.
    // The tensor and diffusivity callers rely on this to work in place.
    const __m256d s = _mm256_cvtps_pd(_mm_loadu_ps(squares + x));
    __m256d arg = _mm256_add_pd(s, eps);
    // A negative square is replaced by zero before the epsilon is added, leaving 1e-6 under the
    // root. The ordered comparison is false for NaN, so NaN passes through as it does in the
    // scalar branch.
    if (negativeAsZero) arg = _mm256_blendv_pd(arg, eps, _mm256_cmp_pd(s, zero, _CMP_LT_OQ));
    const __m256d num = numerators ? _mm256_cvtps_pd(_mm_loadu_ps(numerators + x)) : constant;
    _mm_storeu_ps(out + x, _mm256_cvtpd_ps(_mm256_div_pd(num, _mm256_sqrt_pd(arg))));
  }
#endif
  for (; x < n; ++x) {
    const float s = squares[x];
    // The epsilon bounds the result where the square is 0: a numerator of 1 then gives 1 /
    // sqrt(1e-6) = 1000 rather than infinity. The sum is taken in double, since adding 1e-6 in
    // float would be lost against larger squares.
    const double arg = negativeAsZero && s < 0.0f ? 1e-6 : double(s) + 1e-6;
    const double num = numerators ? double(numerators[x]) : numerator;
    out[x] = float(num / std::sqrt(arg));
  }
}

void tensorWeightRow(const float* J, size_t P, const float* du, const float* dv, float* weight,
                     double numerator, int n) {
  // The residuals go to a scratch row first so that the root and division can run as a separate
  // vectorised step.
  float* s = scratchRows(kSlotRowHelper, size_t(n));
#pragma GCC ivdep
  for (int x = 0; x < n; ++x)
    s[x] = tensorResidual(J[x], J[P + x], J[2 * P + x], J[3 * P + x], J[4 * P + x], J[5 * P + x],
                          du[x], dv[x]);
  // Negatives count as zero here because the residual is a combination of tensor entries, not a
  // plain sum of squares, and rounding can push it slightly below zero. A residual of 0 gives 1000
  // times the numerator.
  reciprocalRootRow(weight, s, nullptr, numerator, true, n);
}

void brightnessTensorRow(float* J, size_t P, const float* ix, const float* iy, const float* iz,
                         const float* m, int n) {
  // The three tensor row functions share this slot. None of them may call another while its
  // scratch row is in use.
  float* lambda = scratchRows(kSlotRowHelper, size_t(n));
#pragma GCC ivdep
  for (int x = 0; x < n; ++x) lambda[x] = ix[x] * ix[x] + iy[x] * iy[x];
  // The mask is the numerator, so the 0.0 constant goes unused and a masked-out pixel gets a
  // factor of 0. For ix = 3, iy = 4 and mask 1 the factor is 1 / sqrt(25 + 1e-6), about 0.2.
  reciprocalRootRow(lambda, lambda, m, 0.0, false, n);  // brightnessLambda
#pragma GCC ivdep
  // Called once per channel on the same planes of J, which lie P floats apart, so a pixel's
  // channels build up in calling order.
  for (int x = 0; x < n; ++x) accumulateBrightness(J, P, x, ix[x], iy[x], iz[x], lambda[x]);
}

void gradientTensorRow(float* J, size_t P, const float* ixx, const float* ixy, const float* iyy,
                       const float* izx, const float* izy, const float* m, int n) {
  // One request for both rows: a second call on this slot could move the buffer and leave the
  // first pointer dangling.
  float* l1 = scratchRows(kSlotRowHelper, 2 * size_t(n));
  float* l2 = l1 + n;
#pragma GCC ivdep
  for (int x = 0; x < n; ++x) {
    // One normaliser for each of the two gradient constancy terms: l1 from the gradient of Ix, l2
    // from that of Iy. The mixed derivative Ixy appears in both.
    l1[x] = ixx[x] * ixx[x] + ixy[x] * ixy[x];
    l2[x] = ixy[x] * ixy[x] + iyy[x] * iyy[x];
  }
  // The numerator is 1 here, unlike in the brightness row; the mask is passed separately to the
  // accumulation below.
  reciprocalRootRow(l1, l1, nullptr, 1.0, false, n);  // gradientLambda
  reciprocalRootRow(l2, l2, nullptr, 1.0, false, n);
#pragma GCC ivdep
  for (int x = 0; x < n; ++x)
    accumulateGradient(J, P, x, ixx[x], ixy[x], iyy[x], izx[x], izy[x], m[x], l1[x], l2[x]);
}

// ---- Kernels ------------------------------------------------------------------------------
// Each kernel runs its row path over the rows of the configured grid, clipped to the image.

namespace {

template <class RowPath>
void launchImageRows(int height, int width, int pitch, RowPath rowPath) {
  launchRows([=](int y, int columns) {
    // The grid may extend past the image, and the part outside must touch no memory. With 112
    // columns launched over a width of 100, n is 100; with 64 launched, just those 64 are
    // processed.
    if (y >= height) return;
    const int n = std::min(columns, width);
    if (n > 0) rowPath(size_t(y) * size_t(pitch), n);
  });
}

}  // namespace

void makeST_kernel(float* dataTensor, float* Ix, float* Iy, float* Iz, float* mask, int height,
                   int width, int pitch) {
  // The pending launch configuration is still unconsumed at this point, so the per-pixel form
  // picks it up as its own. The other three kernels switch in the same way.
  if (!hostFastPaths())
    return perPixel::makeST_kernel(dataTensor, Ix, Iy, Iz, mask, height, width, pitch);
  const size_t P = planeStride(pitch, height);
  launchImageRows(height, width, pitch, [=](size_t row, int n) {
    brightnessTensorRow(dataTensor + row, P, Ix + row, Iy + row, Iz + row, mask + row, n);
  });
}

void makeST2_kernel(float* gradTensor, float* Ixx, float* Ixy, float* Iyy, float* Izx, float* Izy,
                    float* mask, int height, int width, int pitch) {
  if (!hostFastPaths())
    return perPixel::makeST2_kernel(gradTensor, Ixx, Ixy, Iyy, Izx, Izy, mask, height, width,
                                    pitch);
  const size_t P = planeStride(pitch, height);
  launchImageRows(height, width, pitch, [=](size_t row, int n) {
    gradientTensorRow(gradTensor + row, P, Ixx + row, Ixy + row, Iyy + row, Izx + row, Izy + row,
                      mask + row, n);
  });
}

void DataFactor_kernel(float* dataTensor, float* du, float* dv, float* dataWeight, int height,
                       int width, int pitch) {
  if (!hostFastPaths())
    return perPixel::DataFactor_kernel(dataTensor, du, dv, dataWeight, height, width, pitch);
  const size_t P = planeStride(pitch, height);
  launchImageRows(height, width, pitch, [=](size_t row, int n) {
    // The weight is 1 / sqrt(residual + 1e-6), at most 1000. It is written rather than
    // accumulated, so dataWeight needs no clearing.
    tensorWeightRow(dataTensor + row, P, du + row, dv + row, dataWeight + row, 1.0, n);
  });
}

void GradientFactor_kernel(float* gradTensor, float* du, float* dv, float* gradWeight, int height,
                           int width, int pitch, float gamma) {
  if (!hostFastPaths())
    return perPixel::GradientFactor_kernel(gradTensor, du, dv, gradWeight, height, width, pitch,
                                           gamma);
  const size_t P = planeStride(pitch, height);
  launchImageRows(height, width, pitch, [=](size_t row, int n) {
    // The same weight with gamma as the numerator: at a residual of 0, gamma = 0.5 gives 500.
    tensorWeightRow(gradTensor + row, P, du + row, dv + row, gradWeight + row, double(gamma), n);
  });
}

namespace perPixel {

void makeST_kernel(float* dataTensor, float* Ix, float* Iy, float* Iz, float* mask, int height,
                   int width, int pitch) {
  const size_t P = planeStride(pitch, height);
  launchPixels([=] TRELL_HD(int x, int y) {
    // Threads beyond the image edge leave before forming an index. Without the test on x, a thread
    // past the pitch would write into the next row.
    if (x >= width || y >= height) return;
    const int i = y * pitch + x;
    addBrightnessTensor(dataTensor, P, i, Ix[i], Iy[i], Iz[i], mask[i]);
  });
}

void makeST2_kernel(float* gradTensor, float* Ixx, float* Ixy, float* Iyy, float* Izx, float* Izy,
                    float* mask, int height, int width, int pitch) {
  const size_t P = planeStride(pitch, height);
  launchPixels([=] TRELL_HD(int x, int y) {
    if (x >= width || y >= height) return;
    const int i = y * pitch + x;
    addGradientTensor(gradTensor, P, i, Ixx[i], Ixy[i], Iyy[i], Izx[i], Izy[i], mask[i]);
  });
}

void DataFactor_kernel(float* dataTensor, float* du, float* dv, float* dataWeight, int height,
                       int width, int pitch) {
  const size_t P = planeStride(pitch, height);
  launchPixels([=] TRELL_HD(int x, int y) {
    if (x >= width || y >= height) return;
    const int i = y * pitch + x;
    dataWeight[i] = tensorWeight(dataTensor, P, i, du[i], dv[i], 1.0);
  });
}

void GradientFactor_kernel(float* gradTensor, float* du, float* dv, float* gradWeight, int height,
                           int width, int pitch, float gamma) {
  const size_t P = planeStride(pitch, height);
  launchPixels([=] TRELL_HD(int x, int y) {
    if (x >= width || y >= height) return;
    const int i = y * pitch + x;
    gradWeight[i] = tensorWeight(gradTensor, P, i, du[i], dv[i], double(gamma));
  });
}

}  // namespace perPixel

// ---- Motion tensors -----------------------------------------------------------------------

// Per band: the first derivatives Ix, Iy and Iz of every channel for the band's rows plus two
// rows of halo (clamped to the image), then per row the second derivatives and both tensors.
// The halo rows are recomputed by the neighbouring band instead of shared, so every value is
// computed exactly as the filter passes compute it: replicated borders at each stage.
void motionTensorRows(const float* first, const float* warped, float* dataTensor, float* gradTensor,
                      const float* mask, int height, int width, int pitch, int channels, int y0,
                      int y1) {
  const size_t P = planeStride(pitch, height);
  // Second derivatives at row y read first derivatives from y - 2 to y + 2. For rows 16 to 31 of a
  // 100-row image, r0 is 14 and r1 is 34, giving 20 rows; a band at the top starts at 0 instead.
  const int r0 = std::max(0, y0 - 2), r1 = std::min(height, y1 + 2);
  const int rows = r1 - r0;
  const size_t w = size_t(width);
  // Three first derivatives per channel and band row, then five single rows for the second
  // derivatives. With 3 channels and 20 rows that is 180 + 5 = 185 rows of `width` floats, packed
  // without pitch.
  float* scratch = scratchRows(kSlotTensorBand, 3 * size_t(channels) * size_t(rows) * w + 5 * w);
  // Row r of first derivative d (0 = Ix, 1 = Iy, 2 = Iz) of channel c.
  auto row = [&](int d, int c, int r) {
    // Valid for r in [r0, r1) alone; the rows of one derivative of one channel are contiguous.
    return scratch + ((size_t(c) * 3 + size_t(d)) * size_t(rows) + size_t(r - r0)) * w;
  };
  for (int c = 0; c < channels; ++c) {
    const float* I1 = first + size_t(c) * P;
    const float* I2 = warped + size_t(c) * P;
    for (int r = r0; r < r1; ++r) {
      const float* in = I1 + size_t(r) * pitch;
      derivativeRowX(row(0, c, r), in, width);
      // Clamped to the image, not to the band, so source rows outside the band's halo are read
      // where they exist. Clamping to the band would make results depend on how the image was
      // split.
      auto src = [&](int k) { return I1 + size_t(clampIndex(r + k, height)) * pitch; };
      derivativeRowsY(row(1, c, r), src(-2), src(-1), in, src(1), src(2), width);
      const float* in2 = I2 + size_t(r) * pitch;
      float* iz = row(2, c, r);
      // Warped minus first, the sign that MakeSTPasses gets from Diff_kernel(Iz, I2, I1).
      for (int x = 0; x < width; ++x) iz[x] = in2[x] - in[x];
    }
  }
  // These five rows are reused for every channel and row; their values are consumed by
  // gradientTensorRow before the next overwrite.
  float* Ixx = scratch + 3 * size_t(channels) * size_t(rows) * w;
  float* Ixy = Ixx + w;
  float* Iyy = Ixy + w;
  float* Izx = Iyy + w;
  float* Izy = Izx + w;
  for (int y = y0; y < y1; ++y) {
    const int base = y * pitch;
    const float* m = mask + base;
    // Clamping to the image repeats the border row of the first derivative itself. The result
    // stays in [r0, r1) because the halo is two rows wide wherever the image allows it.
    auto at = [&](int d, int c, int k) { return row(d, c, clampIndex(y + k, height)); };
    // Channels are added in ascending order at each pixel, as in the pass sequence. Another order
    // could change the rounding of the float sums.
    for (int c = 0; c < channels; ++c) {
      derivativeRowX(Ixx, row(0, c, y), width);
      // Ixy is the y derivative of Ix; the x derivative of Iy is not formed separately.
      derivativeRowsY(Ixy, at(0, c, -2), at(0, c, -1), at(0, c, 0), at(0, c, 1), at(0, c, 2),
                      width);
      derivativeRowsY(Iyy, at(1, c, -2), at(1, c, -1), at(1, c, 0), at(1, c, 1), at(1, c, 2),
                      width);
      derivativeRowX(Izx, row(2, c, y), width);
      derivativeRowsY(Izy, at(2, c, -2), at(2, c, -1), at(2, c, 0), at(2, c, 1), at(2, c, 2),
                      width);
      const float* ix = row(0, c, y);
      const float* iy = row(1, c, y);
      const float* iz = row(2, c, y);
      // Tensor writes stay within rows y0 to y1 - 1, so neighbouring bands do not touch each
      // other's output although their halos overlap.
      brightnessTensorRow(dataTensor + base, P, ix, iy, iz, m, width);
      gradientTensorRow(gradTensor + base, P, Ixx, Ixy, Iyy, Izx, Izy, m, width);
    }
  }
}

void MakeST(float* first, float* warped, float* dataTensor, float* gradTensor, float* mask,
            int height, int width, int pitch, int channels) {
  // An empty image or channel count leaves both tensors as they were.
  if (height <= 0 || width <= 0 || channels <= 0) return;
  if (!hostFastPaths())
    return MakeSTPasses(first, warped, dataTensor, gradTensor, mask, height, width, pitch,
                        channels);
  forEachRowBand(height, width, 16, [&](int y0, int y1) {
    motionTensorRows(first, warped, dataTensor, gradTensor, mask, height, width, pitch, channels,
                     y0, y1);
  });
}

// ---- Smoothness diffusivities -------------------------------------------------------------

void gradientX_kernel(float* diffX, float* T, float* W, int height, int width, int pitch) {
  launchPixels([=] TRELL_HD(int x, int y) {
    // Pixel x holds the link between x and x + 1, so the last column has none and keeps its value.
    // The addition sums the flow components, which requires diffX to be cleared before the first.
    if (x >= width - 1 || y >= height) return;
    const int i = y * pitch + x;
    diffX[i] = diffX[i] + linkGradient(W[i], W[i + 1], T[i], T[i + 1]);
  });
}

void gradientY_kernel(float* diffY, float* T, float* W, int height, int width, int pitch) {
  launchPixels([=] TRELL_HD(int x, int y) {
    // Here the link joins rows y and y + 1, so the last row has none. T must hold differences
    // along x, while gradientX_kernel needs them along y.
    if (x >= width || y >= height - 1) return;
    const int i = y * pitch + x;
    diffY[i] = diffY[i] + linkGradient(W[i], W[i + pitch], T[i], T[i + pitch]);
  });
}

DiffusivitySweep::DiffusivitySweep(const float* u, const float* v, const float* du, const float* dv,
                                   int height, int width, int pitch)
    : height_(height), width_(width), pitch_(pitch) {
  const size_t w = size_t(width);
  // One shared row for the differences along y plus five rows for each of two components: 1 + 2 *
  // 5 = 11. The rows belong to the constructing thread's slot, so a sweep must stay on that thread
  // and not overlap another one there.
  float* scratch = scratchRows(kSlotDiffusivity, 11 * w);
  alongY_ = scratch;
  for (int c = 0; c < 2; ++c) {
    Component& k = components_[c];
    k.base = c == 0 ? u : v;
    k.increment = c == 0 ? du : dv;
    // Component 0 occupies rows 1 to 5 of the scratch and component 1 rows 6 to 10.
    float* rows = scratch + w + size_t(c) * 5 * w;
    k.above = rows;
    k.here = rows + w;
    k.below = rows + 2 * w;
    k.alongX = rows + 3 * w;
    k.alongXBelow = rows + 4 * w;
  }
}

// W = base + increment on rows y - 1, y, y + 1 (clamped), its central differences along y (for
// the horizontal link) and along x on rows y and y + 1 (for the vertical link), accumulated over
// u and v from 0 in that order and normalised, as the filter passes do. After row y - 1 the
// rows of W and the differences along x of row y are those already formed.
void DiffusivitySweep::row(int y, float* outX, float* outY) {
  const int width = width_;
  const bool hasBelow = y + 1 < height_;
  // Rows can be reused when this call directly continues the last one. Any jump takes the other
  // branch, which forms everything afresh, so the row order affects speed but not values.
  const bool follows = y == next_;
  next_ = y + 1;
  auto wRow = [&](const Component& k, float* out, int r) {
    // Row -1 maps to row 0 and row `height` to the last row, which makes the difference along y
    // one-sided at the top and bottom.
    const size_t at = size_t(clampIndex(r, height_)) * pitch_;
    sumRow(out, k.base + at, k.increment + at, width);
  };
  // Besides starting the sums, this gives a defined 0 to the last column of outX and to outY on
  // the last row, where no link is added.
  std::fill(outX, outX + width, 0.0f);
  std::fill(outY, outY + width, 0.0f);
  for (Component& k : components_) {
    if (follows) {
      // Only pointers move. If the rows held W at y - 2, y - 1 and y, they now serve as y - 1, y
      // and the oldest buffer, which is refilled with y + 1.
      std::swap(k.above, k.here);  // above = the previous row's here
      std::swap(k.here, k.below);  // here = the previous row's below
      // The previous call formed this row whenever row y exists, since its own test for a row
      // below was then true.
      std::swap(k.alongX, k.alongXBelow);
      wRow(k, k.below, y + 1);
      if (hasBelow) centralRowX(k.alongXBelow, k.below, width);
    } else {
      wRow(k, k.above, y - 1);
      wRow(k, k.here, y);
      wRow(k, k.below, y + 1);
      // The differences along x serve the vertical link alone, so the last row skips them.
      if (hasBelow) {
        centralRowX(k.alongX, k.here, width);
        centralRowX(k.alongXBelow, k.below, width);
      }
    }
    const float *above = k.above, *here = k.here, *below = k.below;
    // One row serves both components; each overwrites it after the other's horizontal links have
    // been added.
    for (int x = 0; x < width; ++x) alongY_[x] = centralDifference(above[x], here[x], below[x]);
    for (int x = 0; x + 1 < width; ++x)
      outX[x] = outX[x] + linkGradient(here[x], here[x + 1], alongY_[x], alongY_[x + 1]);
    if (hasBelow)
      for (int x = 0; x < width; ++x)
        outY[x] = outY[x] + linkGradient(here[x], below[x], k.alongX[x], k.alongXBelow[x]);
  }
  // Normalised after both components, so u and v share one root. Links left at 0, such as the last
  // column, come out as 1 / sqrt(1e-6) = 1000.
  reciprocalRootRow(outX, outX, nullptr, 1.0, false, width);
  reciprocalRootRow(outY, outY, nullptr, 1.0, false, width);
}

void diffusivityRows(const float* u, const float* v, const float* du, const float* dv, float* diffX,
                     float* diffY, int height, int width, int pitch, int y0, int y1) {
  // Each band has its own sweep, which forms three rows of W for its first row and one new row for
  // each later one.
  DiffusivitySweep sweep(u, v, du, dv, height, width, pitch);
  for (int y = y0; y < y1; ++y) {
    float* outX = diffX + size_t(y) * pitch;
    float* outY = diffY + size_t(y) * pitch;
    sweep.row(y, outX, outY);
    // The passes clear the whole planes before accumulating; the pitch columns stay 0.
    std::fill(outX + width, outX + pitch, 0.0f);
    std::fill(outY + width, outY + pitch, 0.0f);
  }
}

void gDiffusivity(float* u, float* v, float* du, float* dv, float* diffX, float* diffY, int height,
                  int width, int pitch) {
  if (height <= 0 || width <= 0) return;
  if (!hostFastPaths()) return gDiffusivityPasses(u, v, du, dv, diffX, diffY, height, width, pitch);
  forEachRowBand(height, width, 8, [&](int y0, int y1) {
    diffusivityRows(u, v, du, dv, diffX, diffY, height, width, pitch, y0, y1);
  });
}

// ---- Reference sequences of filter passes and kernels ---------------------------------------

namespace {

// The memory is uninitialised and the caller releases it with one cudaFree on the returned
// pointer.
float* allocatePlanes(int planes, size_t P) {
  float* p = nullptr;
  CUDA_SAFE_CALL(cudaMalloc(reinterpret_cast<void**>(&p), size_t(planes) * P * sizeof(float)));
  return p;
}

}  // namespace

void MakeSTPasses(float* first, float* warped, float* dataTensor, float* gradTensor, float* mask,
                  int height, int width, int pitch, int channels) {
  const size_t P = planeStride(pitch, height);
  float taps[5];
  std::copy(kDerivativeTaps5, kDerivativeTaps5 + 5, taps);
  // The eight derivative planes share one allocation, so the single cudaFree at the end releases
  // them all. Each channel overwrites them.
  float* scratch = allocatePlanes(8, P);
  float *Ix = scratch, *Iy = Ix + P, *Iz = Iy + P, *Ixx = Iz + P, *Ixy = Ixx + P;
  float *Iyy = Ixy + P, *Izx = Iyy + P, *Izy = Izx + P;
  const dim3 grid = pixelGrid(width, height), block = pixelBlock();
  for (int c = 0; c < channels; ++c) {
    float* I1 = first + size_t(c) * P;
    float* I2 = warped + size_t(c) * P;
    gConvolveX(Ix, I1, height, width, pitch, taps, 5);
    gConvolveY(Iy, I1, height, width, pitch, taps, 5);
    // A launch consumes its configuration, so this is repeated before each kernel even though grid
    // and block stay the same.
    cudaConfigureCall(grid, block);
    Diff_kernel(Iz, I2, I1, height, width, pitch);
    // The second derivatives filter Ix, Iy and Iz, so all three must be complete for this channel
    // first.
    gConvolveX(Ixx, Ix, height, width, pitch, taps, 5);
    gConvolveY(Ixy, Ix, height, width, pitch, taps, 5);
    gConvolveY(Iyy, Iy, height, width, pitch, taps, 5);
    gConvolveX(Izx, Iz, height, width, pitch, taps, 5);
    gConvolveY(Izy, Iz, height, width, pitch, taps, 5);
    cudaConfigureCall(grid, block);
    makeST_kernel(dataTensor, Ix, Iy, Iz, mask, height, width, pitch);
    cudaConfigureCall(grid, block);
    makeST2_kernel(gradTensor, Ixx, Ixy, Iyy, Izx, Izy, mask, height, width, pitch);
  }
  CUDA_SAFE_CALL(cudaFree(scratch));
}

void gDiffusivityPasses(float* u, float* v, float* du, float* dv, float* diffX, float* diffY,
                        int height, int width, int pitch) {
  const size_t P = planeStride(pitch, height);
  float taps[3];
  std::copy(kCentralTaps3, kCentralTaps3 + 3, taps);
  float* W = allocatePlanes(1, P);
  float* T = allocatePlanes(1, P);
  // Whole planes are cleared, pitch columns included, because the gradient kernels add to what
  // they find.
  CUDA_SAFE_CALL(cudaMemset(diffX, 0, P * sizeof(float)));
  CUDA_SAFE_CALL(cudaMemset(diffY, 0, P * sizeof(float)));
  const dim3 grid = pixelGrid(width, height), block = pixelBlock();
  for (int component = 0; component < 2; ++component) {
    // Working on a copy lets the increment be added in place without changing u or v.
    CUDA_SAFE_CALL(
        cudaMemcpy(W, component == 0 ? u : v, P * sizeof(float), cudaMemcpyDeviceToDevice));
    cudaConfigureCall(grid, block);
    Add_kernel(W, component == 0 ? du : dv, height, width, pitch);
    // T first holds the differences along y for the horizontal link and is then overwritten with
    // those along x for the vertical one. Each gradient kernel must therefore run before T is
    // refilled.
    gConvolveY(T, W, height, width, pitch, taps, 3);
    cudaConfigureCall(grid, block);
    gradientX_kernel(diffX, T, W, height, width, pitch);
    gConvolveX(T, W, height, width, pitch, taps, 3);
    cudaConfigureCall(grid, block);
    gradientY_kernel(diffY, T, W, height, width, pitch);
  }
  cudaConfigureCall(grid, block);
  // Runs once, after both components have been summed; normalising inside the loop would root each
  // partial sum.
  normalize_kernel(diffX, height, width, pitch);
  cudaConfigureCall(grid, block);
  normalize_kernel(diffY, height, width, pitch);
  CUDA_SAFE_CALL(cudaFree(W));
  CUDA_SAFE_CALL(cudaFree(T));
}

// ---- Checks -------------------------------------------------------------------------------

namespace {

// Pitched device planes filled from and read back into packed host stacks.
class CheckPlanes {
 public:
  CheckPlanes(int height, int width) : height_(height), width_(width) {
    void* probe = nullptr;
    size_t bytePitch = 0;
    // This allocation exists to learn the device's row pitch; a byte pitch of 512 gives 128
    // floats. It is kept in the owned list and released with the stacks.
    CUDA_SAFE_CALL(cudaMallocPitch(&probe, &bytePitch, size_t(width) * sizeof(float), height));
    pitch_ = int(bytePitch / sizeof(float));
    owned_.push_back(static_cast<float*>(probe));
  }
  ~CheckPlanes() {
    // Every pointer handed out by make() ends with this object, so callers must not free them or
    // use them afterwards.
    for (float* p : owned_) CUDA_SAFE_CALL(cudaFree(p));
  }
  int pitch() const { return pitch_; }

  // A device stack of `planes` planes, uploaded from `host` when given.
  float* make(int planes, const float* host = nullptr) {
    float* d = nullptr;
    CUDA_SAFE_CALL(cudaMalloc(reinterpret_cast<void**>(&d),
                              size_t(planes) * planeStride(pitch_, height_) * sizeof(float)));
    owned_.push_back(d);
    // The planes are contiguous, so the stack is copied as one image of planes * height rows. The
    // pitch columns stay unset, and without a host source the entire stack does.
    if (host)
      CUDA_SAFE_CALL(cudaMemcpy2D(d, size_t(pitch_) * sizeof(float), host,
                                  size_t(width_) * sizeof(float), size_t(width_) * sizeof(float),
                                  size_t(planes) * height_, cudaMemcpyHostToDevice));
    return d;
  }
  void clear(float* d, int planes) {
    CUDA_SAFE_CALL(cudaMemset(d, 0, size_t(planes) * planeStride(pitch_, height_) * sizeof(float)));
  }
  void download(float* host, const float* d, int planes) {
    // Strips the pitch columns, leaving rows of exactly `width` floats in the host array.
    CUDA_SAFE_CALL(cudaMemcpy2D(host, size_t(width_) * sizeof(float), d,
                                size_t(pitch_) * sizeof(float), size_t(width_) * sizeof(float),
                                size_t(planes) * height_, cudaMemcpyDeviceToHost));
  }

 private:
  int height_, width_, pitch_ = 0;
  std::vector<float*> owned_;
};

// Columns and rows 5 .. n - 6: the comparisons leave out a margin where the host reference's
// borders may differ.
template <class F>
void forEachInnerPixel(int height, int width, F f) {
  // The index passed on is for packed host planes, not pitched ones. A side of 11 leaves just
  // index 5, and anything smaller visits no pixel.
  for (int y = 5; y <= height - 6; ++y)
    for (int x = 5; x <= width - 6; ++x) f(x, y, size_t(y) * width + x);
}

}  // namespace

void MakeST_check(float* first, float* warped, float* mask, float* dataTensor, float* gradTensor,
                  int height, int width, int channels, float* reference) {
  CheckPlanes planes(height, width);
  float* dFirst = planes.make(channels, first);
  float* dWarped = planes.make(channels, warped);
  float* dMask = planes.make(1, mask);
  float* dData = planes.make(kTensorPlanes);
  float* dGrad = planes.make(kTensorPlanes);
  // Needed because MakeST adds to the tensors and fresh device memory has no defined content.
  planes.clear(dData, kTensorPlanes);
  planes.clear(dGrad, kTensorPlanes);
  MakeST(dFirst, dWarped, dData, dGrad, dMask, height, width, planes.pitch(), channels);
  planes.download(dataTensor, dData, kTensorPlanes);
  planes.download(gradTensor, dGrad, kTensorPlanes);
  // The comparison covers the J33 plane alone, though both tensors are returned in full to the
  // caller.
  const size_t j33 = size_t(kTensorJ33) * size_t(width) * size_t(height);
  forEachInnerPixel(height, width, [&](int x, int y, size_t i) {
    const float computed = dataTensor[j33 + i], expected = reference[j33 + i];
    const float difference = std::fabs(computed - expected);
    // Both the absolute and the relative difference must exceed the limit. 100 against 100.3
    // passes, since 0.3 / 100 is 0.003, while 1 against 1.01 is printed.
    if (difference > 0.005f && difference / std::fabs(computed) > 0.005f)
      printf("%d %d : %f %f \n", x, y, computed, expected);
  });
}

void DataGrad_check(float* dataTensor, float* gradTensor, float* du, float* dv, float* dataWeight,
                    float* gradWeight, int height, int width, float gamma, float dataScale,
                    float gradScale, float* dataReference, float* gradReference) {
  CheckPlanes planes(height, width);
  const int pitch = planes.pitch();
  float* dData = planes.make(kTensorPlanes, dataTensor);
  float* dGrad = planes.make(kTensorPlanes, gradTensor);
  float* dDu = planes.make(1, du);
  float* dDv = planes.make(1, dv);
  float* dDataWeight = planes.make(1);
  float* dGradWeight = planes.make(1);
  const dim3 grid = pixelGrid(width, height), block = pixelBlock();
  cudaConfigureCall(grid, block);
  DataFactor_kernel(dData, dDu, dDv, dDataWeight, height, width, pitch);
  cudaConfigureCall(grid, block);
  GradientFactor_kernel(dGrad, dDu, dDv, dGradWeight, height, width, pitch, gamma);
  cudaConfigureCall(grid, block);
  // Scaling is done in place after the weights are formed, so the downloaded values and the
  // references both include the scale.
  Scale_kernel(dDataWeight, height, width, pitch, dataScale);
  cudaConfigureCall(grid, block);
  Scale_kernel(dGradWeight, height, width, pitch, gradScale);
  planes.download(dataWeight, dDataWeight, 1);
  planes.download(gradWeight, dGradWeight, 1);
  // All pixels are compared, borders included, because a weight depends on its own pixel and not
  // on neighbours. A deviation in either weight prints both pairs.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const size_t i = size_t(y) * width + x;
      if (std::fabs(dataWeight[i] - dataReference[i]) > 0.01f ||
          std::fabs(gradWeight[i] - gradReference[i]) > 0.01f)
        printf("%d %d : %f %f : %f %f \n", x, y, dataWeight[i], dataReference[i], gradWeight[i],
               gradReference[i]);
    }
}

void diffusivity_check(float* u, float* v, float* du, float* dv, float* diffX, float* diffY,
                       int height, int width, float* referenceX, float* referenceY) {
  CheckPlanes planes(height, width);
  float* dU = planes.make(1, u);
  float* dV = planes.make(1, v);
  float* dDu = planes.make(1, du);
  float* dDv = planes.make(1, dv);
  float* dDiffX = planes.make(1);
  float* dDiffY = planes.make(1);
  // The output planes need no clearing first: both routes through gDiffusivity set them to 0
  // before summing.
  gDiffusivity(dU, dV, dDu, dDv, dDiffX, dDiffY, height, width, planes.pitch());
  planes.download(diffX, dDiffX, 1);
  planes.download(diffY, dDiffY, 1);
  forEachInnerPixel(height, width, [&](int x, int y, size_t i) {
    // The limit is absolute, and one line reports both directions even if just one of them
    // differs.
    if (std::fabs(diffX[i] - referenceX[i]) > 0.005f ||
        std::fabs(diffY[i] - referenceY[i]) > 0.005f)
      printf("%d %d : %f %f : %f %f \n", x, y, diffX[i], referenceX[i], diffY[i], referenceY[i]);
  });
}
