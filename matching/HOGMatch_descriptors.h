// Dense orientation-histogram descriptors on the device: for every pixel, nbins bins of
// gradient magnitude over the signed orientation circle, smoothed circularly across bins and
// pooled over a 7 x 7 box. Also the host-array wrapper and the orientation tap table.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "device/hd.h"
#include "device/symbol.h"

// Constant table of the matching unit (4096 bytes); only the first three entries are used:
// the taps of the circular orientation smoothing, uploaded before every use. One table per
// host thread, as devfilt; kernels read its values on the launching thread.
extern thread_local trl::device::ConstantTable<float, 1024> devFilter;

// The three orientation taps: a Gaussian of standard deviation 0.8 sampled at -1, 0, 1 and
// normalised to sum one.
inline constexpr float kOrientationTaps[3] = {0.2389942705631256f, 0.5220114588737488f,
                                              0.2389942705631256f};

// Device pointers. Fills the nbins planes of `hog` (same pitch and plane stride
// pitch * height as `image`) for every pixel x < width, y < height; the prior content of
// `hog` is irrelevant. Each of the `channels` planes of `image` adds its own gradient
// magnitude in the bin of its own orientation.
void gComputeHOG(float* image, float* hog, int channels, int nbins, int height, int width,
                 int pitch);

// Host arrays, packed (rows of `width` floats): `image` holds channels * height rows, `hog`
// receives 15 * height rows. Always 15 bins. Prints "hog end".
void ComputeHOGGPU(float* image, float* hog, int channels, int width, int height);

// Adds the gradient magnitude of one channel (derivative planes dx, dy) into the bin of its
// orientation in the raw histogram planes `hist`. Pixel launch shape.
void computeHOG_kernel(float* dx, float* dy, float* hist, int nbins, int height, int width,
                       int pitch);

// Circular three-tap smoothing across bins with the taps in `devFilter`, from `in` into
// `out`: out_k = t0 * in_(k-1) + t1 * in_k + t2 * in_(k+1), bin indices modulo nbins. The
// `taps` pointer is not read; `filterSize` is 3 in every call. Pixel launch shape with 3072
// bytes of dynamic shared memory.
void zFilter_kernel(float* in, float* out, int nbins, float* taps, int filterSize, int height,
                    int width, int pitch);

namespace trl::matching {

// gComputeHOG as the plain sequence of launches (a raw field shared by the channels, one
// histogram launch per channel, the smoothing kernel, the box passes); gComputeHOG computes
// the same values in one sweep over the rows.
void gComputeHOGReference(float* image, float* hog, int channels, int nbins, int height, int width,
                          int pitch);

// The bin of a gradient (gx, gy) that is not exactly zero: the orientation atan2(gy, gx) in
// single precision, shifted by 3.1415926 in double, scaled by nbins in float and divided by
// 6.2831853 in double, truncated toward zero. The shortened constants are deliberate: near a
// bin boundary they decide the bin. +pi gives nbins and wraps to bin 0; -pi gives a quotient
// just below 0, which truncates to bin 0. A quotient outside [0, nbins] (a NaN gradient) also
// goes to bin 0, so that no gradient is ever added outside the field.
TRELL_HD inline int hogBin(float gx, float gy, int nbins) {
  const float theta = std::atan2(gy, gx);
  const float s = float(double(theta) + 3.1415926);
  const float t = float(nbins) * s;
  const double q = double(t) / 6.2831853;
  if (!(q > -1.0 && q < double(nbins) + 1.0)) return 0;
  const int b = int(q);
  return b >= nbins ? 0 : b;
}

// CPU fast path of hogBin. A polynomial arctangent (error below 2e-6 rad) places the
// gradient on the exact bin scale; when it lies farther than `margin` (at least 3e-5 rad)
// from every bin boundary, the libm orientation (within 2e-6 rad of it) falls into the same
// bin of hogBin, whose boundaries the shortened constants and roundings move by less than
// 1e-6 rad (the bin is a monotonic function of the orientation). Otherwise, and for gradients
// that are not finite, the result is -1 and the caller asks hogBin.
struct HogBinScale {
  float binsPerRadian;  // nbins / 2 pi
  float margin;         // in bins
  explicit HogBinScale(int nbins)
      : binsPerRadian(float(nbins / 6.283185307179586)),
        margin(std::max(1e-4f, float(3e-5 * nbins / 6.283185307179586))) {}
};

inline int hogBinCandidate(float gx, float gy, int nbins, const HogBinScale& scale) {
  // Written without conditional floating-point arithmetic (selects of constants, integer
  // max/min of the non-negative magnitudes' bit patterns), so that a loop over it vectorises.
  const float ax = std::fabs(gx), ay = std::fabs(gy);
  const int32_t bx = std::bit_cast<int32_t>(ax), by = std::bit_cast<int32_t>(ay);
  const float a = std::bit_cast<float>(std::min(bx, by)) / std::bit_cast<float>(std::max(bx, by));
  const float s = a * a;
  const float p =
      a * (0.99997726f +
           s * (-0.33262347f +
                s * (0.19354346f + s * (-0.11643287f + s * (0.05265332f - s * 0.01172120f)))));
  const bool steep = ay > ax;
  const float r0 = (steep ? 1.5707963705062866f : 0.0f) + (steep ? -1.0f : 1.0f) * p;
  const bool left = gx < 0.0f;
  const float r1 = (left ? 3.1415927410125732f : 0.0f) + (left ? -1.0f : 1.0f) * r0;
  const float r = std::copysign(r1, gy);  // atan2's sign convention, -0 included
  // u lies in [0, nbins] up to rounding; clamping keeps the truncation defined for any input
  // (a NaN fails the finiteness test below anyway).
  float u = (r + 3.1415927410125732f) * scale.binsPerRadian;
  u = u > 0.0f ? u : 0.0f;
  u = u < float(nbins) ? u : float(nbins);
  const int k = int(u);
  const float frac = u - float(k);
  const bool decided = (ax + ay <= std::numeric_limits<float>::max()) & (frac > scale.margin) &
                       (frac < 1.0f - scale.margin);
  return decided ? k : -1;
}

inline int hogBinFast(float gx, float gy, int nbins, const HogBinScale& scale) {
  const int b = hogBinCandidate(gx, gy, nbins, scale);
  return b >= 0 ? b : hogBin(gx, gy, nbins);
}

// Per-pixel work of computeHOG_kernel: adds |(gx, gy)| to the pixel's bin in `hist`.
TRELL_HD inline void computeHOGPixel(int x, int y, const float* dx, const float* dy, float* hist,
                                     int nbins, int height, int width, int pitch) {
  if (x >= width || y >= height) return;
  const int i = y * pitch + x;
  const float gx = dx[i], gy = dy[i];
  if (gx == 0.0f && gy == 0.0f) return;
  const float m = std::sqrt(gx * gx + gy * gy);
  hist[hogBin(gx, gy, nbins) * pitch * height + i] += m;
}

// Per-pixel work of zFilter_kernel with taps t0, t1, t2: a window of three bins slides round
// the circle; each output is t1 * w1, then fused t0 * w0, then fused t2 * w2. The preload
// wraps too, so nbins of 1 or 2 stay inside the field.
TRELL_HD inline void zFilterPixel(int x, int y, const float* in, float* out, int nbins, float t0,
                                  float t1, float t2, int height, int width, int pitch) {
  if (x >= width || y >= height) return;
  const int i = y * pitch + x;
  const int plane = pitch * height;
  float w0 = in[i];
  float w1 = in[(1 % nbins) * plane + i];
  float w2 = in[(2 % nbins) * plane + i];
  for (int j = 0; j < nbins; ++j) {
    const int k = j + 1 == nbins ? 0 : j + 1;
    out[k * plane + i] = std::fma(t2, w2, std::fma(t0, w0, t1 * w1));
    w0 = w1;
    w1 = w2;
    w2 = in[((j + 3) % nbins) * plane + i];
  }
}

}  // namespace trl::matching
