/*
 * Scores how well two grey patches agree, reading both by bilinear interpolation and gathering the
 * sums for means, variances and covariance in a single pass. The second patch's sample offsets go
 * through the linear map first, so its sampling grid may be scaled, rotated or sheared.
 */
#include "keypoints/keypoints_patch.h"

#include <algorithm>
#include <cmath>

namespace trl::keypoints {

namespace {
// Below this variance (grey levels squared) a patch counts as flat: its correlation is
// noise.
constexpr double kFlatVariance = 1.0;
}  // namespace

float GreyImage::at(float x, float y) const {
  x = std::clamp(x, 0.0f, static_cast<float>(width - 1));
  y = std::clamp(y, 0.0f, static_cast<float>(height - 1));
  // Stopping one short of the last column keeps x1 inside the row: at width 640, x = 639 gives x0
  // = 638 and fx = 1. A one-pixel-wide image uses column 0 for both.
  const int x0 = std::min(static_cast<int>(x), width - 2 < 0 ? 0 : width - 2);
  const int y0 = std::min(static_cast<int>(y), height - 2 < 0 ? 0 : height - 2);
  const int x1 = std::min(x0 + 1, width - 1), y1 = std::min(y0 + 1, height - 1);
  const float fx = x - x0, fy = y - y0;
  const float* row0 = values.data() + static_cast<size_t>(y0) * width;
  const float* row1 = values.data() + static_cast<size_t>(y1) * width;
  const float top = row0[x0] + fx * (row0[x1] - row0[x0]);
  const float bottom = row1[x0] + fx * (row1[x1] - row1[x0]);
  return top + fy * (bottom - top);
}

float patchCost(const GreyImage& image1, const GreyImage& image2, float x1, float y1, float x2,
                float y2, const LinearMap& map, int r) {
  // Written as a negation so that NaN coordinates are rejected too. Only the centre is tested;
  // samples beyond the border repeat the edge pixels.
  if (!(x2 >= 0 && y2 >= 0 && x2 <= image2.width - 1 && y2 <= image2.height - 1)) return 2.0f;
  double s1 = 0, s2 = 0, s11 = 0, s22 = 0, s12 = 0;
  for (int dy = -r; dy <= r; ++dy)
    for (int dx = -r; dx <= r; ++dx) {
      const double p = image1.at(x1 + dx, y1 + dy);
      const double q = image2.at(static_cast<float>(x2 + map.a * dx + map.b * dy),
                                 static_cast<float>(y2 + map.c * dx + map.d * dy));
      s1 += p;
      s2 += q;
      s11 += p * p;
      s22 += q * q;
      s12 += p * q;
    }
  const double n = (2.0 * r + 1) * (2.0 * r + 1);
  const double v1 = s11 / n - (s1 / n) * (s1 / n), v2 = s22 / n - (s2 / n) * (s2 / n);
  // This also keeps the division below away from zero.
  if (v1 < kFlatVariance || v2 < kFlatVariance) return 1.0f;
  const double zncc = (s12 / n - (s1 / n) * (s2 / n)) / std::sqrt(v1 * v2);
  return static_cast<float>(1.0 - std::clamp(zncc, -1.0, 1.0));
}

}  // namespace trl::keypoints
