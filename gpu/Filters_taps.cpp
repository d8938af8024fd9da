// The constant tap table and the Gaussian and Gaussian-derivative tap makers.
#include <cmath>

#include "gpu/Filters.h"
#include "gpu/OpticalFlowGPU_conventions.h"

thread_local trl::device::ConstantTable<float, kFilterTableSize> devfilt;

namespace {

// trunc(6 * sigma) in single precision, made odd. A sigma with 6 * sigma below 1 (zero,
// negative or NaN included) gives one tap; counts beyond the int range saturate.
int tapCountFor(float sigma) {
  const float extent = 6.0f * sigma;
  int n = 0;
  if (extent >= 2147483520.0f)  // the largest float below 2^31
    n = 2147483647;
  else if (extent >= 1.0f)
    n = int(extent);
  if (n % 2 == 0) ++n;
  return n;
}

}  // namespace

float* GaussianFilterCreate(float sigma, int& tapCount) {
  tapCount = tapCountFor(sigma);
  float* taps = new float[size_t(tapCount)];
  if (tapCount == 1) {
    taps[0] = 1.0f;  // the identity, also where gauss(0, sigma) itself is not finite
    return taps;
  }
  const int c = tapCount / 2;
  float sum = 0.0f;
  for (int i = 0; i < tapCount; ++i) {
    taps[i] = gauss(float(i - c), sigma);
    sum += taps[i];
  }
  for (int i = 0; i < tapCount; ++i) taps[i] /= sum;
  return taps;
}

float* GaussianDerivativeFilterCreate(float sigma, int& tapCount) {
  tapCount = tapCountFor(sigma);
  float* taps = new float[size_t(tapCount)];
  if (tapCount == 1) {
    taps[0] = 0.0f;  // a one-tap derivative would divide 0 by 0; no response instead
    return taps;
  }
  const int c = tapCount / 2;
  float sum = 0.0f;
  for (int i = 0; i < tapCount; ++i) {
    taps[i] = gauss_derivative(float(c - i), sigma);
    sum += std::fabs(taps[i]);
  }
  for (int i = 0; i < tapCount; ++i) taps[i] /= sum;
  return taps;
}
