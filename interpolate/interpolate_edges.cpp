/*
 * Turns an image into a map of per-pixel path costs. The channels are averaged to grey, smoothed
 * along rows and then columns, and differentiated; the gradient's length, scaled by the edge
 * weight, is added to a base cost of 1. Each stage reads neighbouring pixels of the one before, so
 * the stages run one after another and only the rows within a stage run in parallel.
 */
#include "interpolate/interpolate_edges.h"

#include <algorithm>
#include <cmath>

#include "device/parallel.h"

namespace trl::interpolate {
namespace {

constexpr long kRowGrain = 16;

// The binomial filter along one axis with mirrored borders: out[i] over in[i + k * stride].
inline float binomial(const float* in, int i, int count, int stride) {
  constexpr float kTaps[5] = {1.0f / 16, 4.0f / 16, 6.0f / 16, 4.0f / 16, 1.0f / 16};
  float s = 0.0f;
  for (int t = -2; t <= 2; ++t) {
    int j = i + t;
    // Mirroring does not repeat the border pixel: with count 5, index 6 becomes 2 * 5 - 2 - 6 = 2.
    if (j < 0) j = -j;
    if (j >= count) j = 2 * count - 2 - j;
    // With count 2, index 3 mirrors to -1 and is clamped to 0.
    j = std::clamp(j, 0, count - 1);  // a line of one or two pixels
    s += kTaps[t + 2] * in[j * stride];
  }
  return s;
}

}  // namespace

std::vector<float> edgeCost(const CTensor<float>& image, float edgeWeight) {
  const int width = image.xSize(), height = image.ySize(), channels = image.zSize();
  const int n = width * height;
  std::vector<float> grey(n), rows(n), smooth(n), cost(n);
  trl::device::parallelFor(long(height), kRowGrain, [&](long y) {
    for (int x = 0; x < width; ++x) {
      const int i = int(y) * width + x;
      float s = 0.0f;
      for (int c = 0; c < channels; ++c) s += image.plane(c)[i];
      grey[i] = s / float(channels);
    }
  });
  trl::device::parallelFor(long(height), kRowGrain, [&](long y) {
    const float* line = grey.data() + y * width;
    for (int x = 0; x < width; ++x) rows[y * width + x] = binomial(line, x, width, 1);
  });
  trl::device::parallelFor(long(height), kRowGrain, [&](long y) {
    for (int x = 0; x < width; ++x)
      smooth[y * width + x] = binomial(rows.data() + x, int(y), height, width);
  });
  trl::device::parallelFor(long(height), kRowGrain, [&](long yl) {
    const int y = int(yl);
    const int y0 = std::max(y - 1, 0), y1 = std::min(y + 1, height - 1);
    for (int x = 0; x < width; ++x) {
      const int x0 = std::max(x - 1, 0), x1 = std::min(x + 1, width - 1);
      // The divisor is 2 inside and 1 at a border; an image one pixel wide has x1 equal to x0 and
      // takes gradient 0.
      const float gx =
          x1 > x0 ? (smooth[y * width + x1] - smooth[y * width + x0]) / float(x1 - x0) : 0.0f;
      const float gy =
          y1 > y0 ? (smooth[y1 * width + x] - smooth[y0 * width + x]) / float(y1 - y0) : 0.0f;
      // With edgeWeight 0.25, gx = 12 and gy = 16 give a length of 20 and a cost of 6.
      cost[y * width + x] = 1.0f + edgeWeight * std::sqrt(gx * gx + gy * gy);
    }
  });
  return cost;
}

}  // namespace trl::interpolate
