// Element-wise kernels on pitched planes: one thread per pixel, no shared memory. The work of
// a pixel is one function of its index; the launcher runs each covered row as one loop over
// its pixels inside the image, which the compiler vectorises.
#include <algorithm>
#include <cmath>

#if defined(__AVX__)
#include <immintrin.h>
#endif

#include "gpu/OpticalFlowGPU_conventions.h"

using namespace trl::device;

namespace {

// Runs pixel(i) for i = y * pitch + x over every covered pixel with x < width, y < height.
template <class Pixel>
void launchElementwise(int height, int width, int pitch, Pixel pixel) {
  if (!hostFastPaths()) {
    launchPixels([=] TRELL_HD(int x, int y) {
      if (x < width && y < height) pixel(y * pitch + x);
    });
    return;
  }
  launchRows([=](int y, int columns) {
    if (y >= height) return;
    const int end = std::min(columns, width);
    const int row = y * pitch;
    for (int x = 0; x < end; ++x) pixel(row + x);
  });
}

// a[i] = f(sqrt(double(a[i]) + 1e-6)) over each covered row, f = identity or reciprocal. The
// scalar root may set errno, which keeps the compiler from vectorising it; the vector root
// below is the same correctly rounded operation, so the values are those of the scalar form.
template <bool kReciprocal>
void launchRoot(float* a, int height, int width, int pitch) {
  if (!hostFastPaths()) {
    launchPixels([=] TRELL_HD(int x, int y) {
      if (x >= width || y >= height) return;
      float& v = a[size_t(y) * size_t(pitch) + size_t(x)];
      const double r = std::sqrt(double(v) + 1e-6);
      v = float(kReciprocal ? 1.0 / r : r);
    });
    return;
  }
  launchRows([=](int y, int columns) {
    if (y >= height) return;
    const int end = std::min(columns, width);
    float* row = a + size_t(y) * size_t(pitch);
    int x = 0;
#if defined(__AVX__)
    const __m256d eps = _mm256_set1_pd(1e-6), one = _mm256_set1_pd(1.0);
    for (; x + 4 <= end; x += 4) {
      __m256d r = _mm256_sqrt_pd(_mm256_add_pd(_mm256_cvtps_pd(_mm_loadu_ps(row + x)), eps));
      if (kReciprocal) r = _mm256_div_pd(one, r);
      _mm_storeu_ps(row + x, _mm256_cvtpd_ps(r));
    }
#endif
    for (; x < end; ++x) {
      const double r = std::sqrt(double(row[x]) + 1e-6);
      row[x] = float(kReciprocal ? 1.0 / r : r);
    }
  });
}

TRELL_HD inline float bound(float v, float lower, float upper) {
  if (v < lower) v = lower;
  if (v > upper) v = upper;
  return v;
}

}  // namespace

void Add_kernel(float* a, float* b, int height, int width, int pitch) {
  launchElementwise(height, width, pitch, [=] TRELL_HD(int i) { a[i] = a[i] + b[i]; });
}

void Diff_kernel(float* out, float* a, float* b, int height, int width, int pitch) {
  launchElementwise(height, width, pitch, [=] TRELL_HD(int i) { out[i] = a[i] - b[i]; });
}

void Mult_kernel(float* out, float* a, float* b, int height, int width, int pitch) {
  launchElementwise(height, width, pitch, [=] TRELL_HD(int i) { out[i] = a[i] * b[i]; });
}

void Scale_kernel(float* a, int height, int width, int pitch, float factor) {
  launchElementwise(height, width, pitch, [=] TRELL_HD(int i) { a[i] = a[i] * factor; });
}

void setValue_kernel(float* a, int height, int width, int pitch, float value) {
  launchElementwise(height, width, pitch, [=] TRELL_HD(int i) { a[i] = value; });
}

void Bound_kernel(float* a, float lower, float upper, int height, int width, int pitch) {
  launchElementwise(height, width, pitch,
                    [=] TRELL_HD(int i) { a[i] = bound(a[i], lower, upper); });
}

// The sum and the root in double precision, rounded to float once.
void Psi_kernel(float* a, int height, int width, int pitch) {
  launchRoot<false>(a, height, width, pitch);
}

void normalize_kernel(float* a, int height, int width, int pitch) {
  launchRoot<true>(a, height, width, pitch);
}
