#include "refine/refine_median.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "device/hd.h"
#include "device/parallel.h"

namespace trl::refine {
namespace {

constexpr long kRowGrain = 4;
constexpr int kMaxWindow = 121;  // (2 * 5 + 1)^2: radii up to 5

TRELL_HD inline float sampleClamped(const CTensor<float>& f, float x, float y, int c) {
  const int width = f.xSize(), height = f.ySize();
  const int x0 = std::min(int(std::floor(x)), std::max(width - 2, 0));
  const int y0 = std::min(int(std::floor(y)), std::max(height - 2, 0));
  const int x1 = std::min(x0 + 1, width - 1), y1 = std::min(y0 + 1, height - 1);
  const float fx = x - float(x0), fy = y - float(y0);
  const float top = f(x0, y0, c) + fx * (f(x1, y0, c) - f(x0, y0, c));
  const float bottom = f(x0, y1, c) + fx * (f(x1, y1, c) - f(x0, y1, c));
  return top + fy * (bottom - top);
}

// The smallest value whose weight, with the weights of every value not above it (summed in
// index order), reaches `half`. Every value is compared with every other: for a window of a
// few dozen this branch-free form vectorises and beats sorting.
// The first `count` of n values are candidates; n is a multiple of kLanes; the sums run in kLanes
// interleaved partial sums, combined pairwise.
constexpr int kLanes = 8;
float medianOf(const float* values, const float* w, int count, int n, float half) {
  float best = std::numeric_limits<float>::infinity();
  for (int k = 0; k < count; ++k) {  // the padding's infinite values never win
    const float candidate = values[k];
    float lane[kLanes] = {};
    for (int j = 0; j < n; j += kLanes)
      for (int l = 0; l < kLanes; ++l) lane[l] += values[j + l] <= candidate ? w[j + l] : 0.0f;
    const float notAbove =
        ((lane[0] + lane[1]) + (lane[2] + lane[3])) + ((lane[4] + lane[5]) + (lane[6] + lane[7]));
    if (notAbove >= half && candidate < best) best = candidate;
  }
  return best;
}

}  // namespace

void forwardBackwardTrust(const CTensor<float>& forward, const CTensor<float>& reverse,
                          float occludedWeight, float* trust, int pitch) {
  const int width = forward.xSize(), height = forward.ySize();
  const bool check = reverse.size() > 0;
  trl::device::parallelFor(height, kRowGrain, [&](long row) {
    const int y = int(row);
    for (int x = 0; x < width; ++x) {
      float t = 1.0f;
      if (check) {
        const float fu = forward(x, y, 0), fv = forward(x, y, 1);
        const float tx = float(x) + fu, ty = float(y) + fv;
        t = occludedWeight;
        if (tx >= 0.0f && tx <= float(width - 1) && ty >= 0.0f && ty <= float(height - 1)) {
          const float ru = sampleClamped(reverse, tx, ty, 0),
                      rv = sampleClamped(reverse, tx, ty, 1);
          const float su = fu + ru, sv = fv + rv;
          const float bound = 0.01f * ((fu * fu + fv * fv) + (ru * ru + rv * rv)) + 0.5f;
          if (su * su + sv * sv <= bound) t = 1.0f;
        }
      }
      trust[size_t(y) * pitch + x] = t;
    }
  });
}

void medianWeights(const RefineImages& im, const float* trust, const RefineSettings& s,
                   PlaneSet& weights) {
  const int width = im.width, height = im.height, r = s.medianRadius;
  const size_t P = size_t(im.pitch());
  const float spatial = 1.0f / (2.0f * s.medianSpatialSigma * s.medianSpatialSigma);
  const float colour = 1.0f / (2.0f * s.medianColourSigma * s.medianColourSigma);
  trl::device::parallelFor(height, kRowGrain, [&](long row) {
    const int y = int(row);
    for (int x = 0; x < width; ++x) {
      const size_t i = size_t(y) * P + x;
      int k = 0;
      for (int oy = -r; oy <= r; ++oy)
        for (int ox = -r; ox <= r; ++ox, ++k) {
          const int nx = x + ox, ny = y + oy;
          float w = 0.0f;
          if (nx >= 0 && nx < width && ny >= 0 && ny < height) {
            const size_t j = size_t(ny) * P + nx;
            float difference = 0.0f;
            for (int c = 0; c < im.channels; ++c) {
              const float d = im.first(c)[j] - im.first(c)[i];
              difference += d * d;
            }
            const float distance = float(ox * ox + oy * oy);
            w = std::exp(-(distance * spatial + difference * colour)) * trust[j];
          }
          weights.plane(k)[i] = w;
        }
    }
  });
}

void weightedMedian(const float* u, const float* v, float* outU, float* outV,
                    const PlaneSet& weights, int r, int width, int height, int pitch) {
  const size_t P = size_t(pitch);
  trl::device::parallelFor(height, kRowGrain, [&](long row) {
    const int y = int(row);
    alignas(32) float w[kMaxWindow], valuesU[kMaxWindow], valuesV[kMaxWindow];
    const int window = (2 * r + 1) * (2 * r + 1);
    // Padded to whole vectors with weight 0 and an infinite value, which never wins.
    const int padded = (window + kLanes - 1) / kLanes * kLanes;
    for (int k = window; k < padded; ++k) {
      w[k] = 0.0f;
      valuesU[k] = valuesV[k] = std::numeric_limits<float>::infinity();
    }
    for (int x = 0; x < width; ++x) {
      const size_t i = size_t(y) * P + x;
      float total = 0.0f;
      int k = 0;
      for (int oy = -r; oy <= r; ++oy)
        for (int ox = -r; ox <= r; ++ox, ++k) {
          w[k] = weights.plane(k)[i];
          const bool inside = x + ox >= 0 && x + ox < width && y + oy >= 0 && y + oy < height;
          const size_t j = inside ? size_t(long(i) + long(oy) * long(P) + ox) : i;
          valuesU[k] = inside ? u[j] : std::numeric_limits<float>::infinity();
          valuesV[k] = inside ? v[j] : std::numeric_limits<float>::infinity();
          total += w[k];
        }
      if (!(total > 0.0f)) {
        outU[i] = u[i];
        outV[i] = v[i];
        continue;
      }
      outU[i] = medianOf(valuesU, w, window, padded, 0.5f * total);
      outV[i] = medianOf(valuesV, w, window, padded, 0.5f * total);
    }
  });
}

}  // namespace trl::refine
