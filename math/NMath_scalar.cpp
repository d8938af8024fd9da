// NMath integer and angle arithmetic: factorials, binomials, direction angles,
// wrapped angle differences and sums, rounding.
#include <climits>
#include <cmath>
#include <cstdint>

#include "math/NMath.h"

namespace NMath {

namespace {

// 32-bit products that wrap on overflow instead of being undefined.
int wrappingMultiply(int a, int b) {
  return static_cast<int>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}

}  // namespace

int faculty(int n) {
  int result = 1;
  for (int i = 2; i <= n; ++i) result = wrappingMultiply(result, i);
  return result;
}

int binCoeff(int n, int k) {
  while (k > n / 2)
    k = static_cast<int>(static_cast<std::uint32_t>(n) - static_cast<std::uint32_t>(k));
  // n (n-1) ... (n-k+1), then divided by 2, 3, ..., k in turn; 1 when no factor is taken.
  int result = 1;
  for (int i = 0; i < k; ++i)
    result = wrappingMultiply(result, static_cast<int>(static_cast<std::uint32_t>(n) - i));
  for (int d = 2; d <= k; ++d) result /= d;
  return result;
}

float tangent(float x1, float y1, float x2, float y2) {
  const float dx = x2 - x1;
  const float dy = y2 - y1;
  if (dx > 0) return std::atan(dy / dx);
  if (dx == 0) return dy > 0 ? Pi / 2 : -Pi / 2;
  // Left half-plane (and NaN): shifted by pi in double precision.
  const double angle = std::atan(static_cast<double>(dy / dx));
  if (dy > 0) return static_cast<float>(angle + static_cast<double>(Pi));
  return static_cast<float>(angle - static_cast<double>(Pi));
}

float absAngleDifference(float a, float b) {
  const float d = std::fabs(a - b);
  return d > Pi ? 2 * Pi - d : d;
}

float angleDifference(float a, float b) {
  const float d = a - b;
  if (d > Pi) return d - 2 * Pi;
  if (d < -Pi) return d + 2 * Pi;
  return d;
}

float angleSum(float a, float b) {
  const float d = a + b;
  if (d > Pi) return d - 2 * Pi;
  if (d < -Pi) return d + 2 * Pi;
  return d;
}

int round(float x) {
  const float lower = std::floor(x);
  const float rounded = x - lower < 0.5f ? lower : std::ceil(x);
  // Saturate instead of the undefined conversion of values outside int; NaN gives 0.
  if (std::isnan(rounded)) return 0;
  if (rounded >= 2147483648.0f) return INT_MAX;
  if (rounded < -2147483648.0f) return INT_MIN;
  return static_cast<int>(rounded);
}

}  // namespace NMath
