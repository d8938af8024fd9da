/*
 * Smooths a flow field by replacing each pixel's vector with weighted medians of its
 * neighbourhood, u and v taken separately under the same weights. The agreement of forward and
 * reverse flow gives a trust value per pixel, which is multiplied into the neighbour weights along
 * with distance and colour difference. Those weights do not depend on the flow being filtered, so
 * refineLevel builds them once per level and reuses them after each warp. Work is split by rows;
 * each row writes only its own outputs, so the split does not change the values.
 */
#include "refine/refine_median.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <vector>

#include "device/parallel.h"

namespace trl::refine {
namespace {

constexpr long kRowGrain = 4;
// Sizes the stack arrays in weightedMedian, which relies on its caller for the radius limit;
// checkInputs enforces the same 5, so the two must change together.
constexpr int kMaxWindow = 121;  // (2 * 5 + 1)^2: radii up to 5

// Host code: it reads the container through its host accessor.
inline float sampleClamped(const CTensor<float>& f, float x, float y, int c) {
  const int width = f.xSize(), height = f.ySize();
  // Stopping at width - 2 keeps a right-hand neighbour at the border: with width 10 and x = 9, x0
  // is 8 and fx is 1, which yields the last pixel. A width of 1 makes x0 and x1 both 0.
  const int x0 = std::min(int(std::floor(x)), std::max(width - 2, 0));
  const int y0 = std::min(int(std::floor(y)), std::max(height - 2, 0));
  const int x1 = std::min(x0 + 1, width - 1), y1 = std::min(y0 + 1, height - 1);
  const float fx = x - float(x0), fy = y - float(y0);
  const float top = f(x0, y0, c) + fx * (f(x1, y0, c) - f(x0, y0, c));
  const float bottom = f(x0, y1, c) + fx * (f(x1, y1, c) - f(x0, y1, c));
  return top + fy * (bottom - top);
}

// kLanes floats processed as one vector (GCC and Clang vector extensions: AVX on x86-64-v3).
constexpr int kLanes = 8;
typedef float Lanes __attribute__((vector_size(kLanes * sizeof(float))));
// Comparing two Lanes gives -1 (all bits set) or 0 per lane, so a mask of equal width can be ANDed
// with the raw bits of a float to keep it or turn it into 0.0f.
typedef int LaneMask __attribute__((vector_size(kLanes * sizeof(int))));

// weightedMedianOf for kLanes neighbouring pixels at once (lane l: pixel x + l), the window's
// values and weights lane-inner. Each lane's sums run in window order, exactly as in
// weightedMedianOf, so the values are the same; the lanes side by side vectorise.
void mediansOf(const Lanes* values, const Lanes* w, int n, Lanes half, float* out) {
  Lanes best = values[0];
  LaneMask found = {};
  for (int k = 0; k < n; ++k) {
    Lanes notAbove = {};
    for (int j = 0; j < n; ++j)
      notAbove += (Lanes)((values[j] <= values[k]) & (LaneMask)w[j]);  // w where not above
    // ~found lets a lane's first qualifying value in even when it is not below the initial
    // values[0]; after that only smaller ones replace it.
    const LaneMask wins = (notAbove >= half) & (~found | (values[k] < best));
    best = (Lanes)((wins & (LaneMask)values[k]) | (~wins & (LaneMask)best));
    found |= wins;
  }
  for (int l = 0; l < kLanes; ++l) out[l] = best[l];
}

}  // namespace

// Needs no sorting, at n * n comparisons. For values 3, 1, 2 with weights 1 and half 1.5, the sums
// are 3, 1 and 2: 3 is taken first, 1 falls short, and 2 replaces 3. Equal values count each
// other's weight, so duplicates get the same sum.
float weightedMedianOf(const float* values, const float* w, int n, float half) {
  float best = values[0];
  bool found = false;
  for (int k = 0; k < n; ++k) {
    float notAbove = 0.0f;
    for (int j = 0; j < n; ++j) notAbove += values[j] <= values[k] ? w[j] : 0.0f;
    if (notAbove >= half && (!found || values[k] < best)) {
      best = values[k];
      found = true;
    }
  }
  return best;
}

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
        // Stays in force when the target leaves the image or is NaN, since NaN fails the range
        // test. That test also keeps sampleClamped within its valid coordinates.
        t = occludedWeight;
        if (tx >= 0.0f && tx <= float(width - 1) && ty >= 0.0f && ty <= float(height - 1)) {
          const float ru = sampleClamped(reverse, tx, ty, 0),
                      rv = sampleClamped(reverse, tx, ty, 1);
          const float su = fu + ru, sv = fv + rv;
          // The tolerance grows with the motion: f = (10, 0) and r = (-9, 0) miss by 1 and pass
          // against 2.31, while f = (1, 0) and r = (0, 0) also miss by 1 but fail against 0.51.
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
            // The trust is the neighbour's, not the centre's. The weights need no normalising
            // because the median compares against half of their own total.
            w = std::exp(-(distance * spatial + difference * colour)) * trust[j];
          }
          // Stored at the centre pixel i, so one plane holds the same offset for all pixels; with
          // r = 2, offset (1, -1) is plane 8.
          weights.plane(k)[i] = w;
        }
    }
  });
}

// The outputs must not overlap u and v, because neighbouring windows still read the unfiltered
// values.
void weightedMedian(const float* u, const float* v, float* outU, float* outV,
                    const PlaneSet& weights, int r, int width, int height, int pitch) {
  const size_t P = size_t(pitch);
  const int window = (2 * r + 1) * (2 * r + 1);
  constexpr float kNever = std::numeric_limits<float>::infinity();
  trl::device::parallelFor(height, kRowGrain, [&](long row) {
    const int y = int(row);
    Lanes w[kMaxWindow], valuesU[kMaxWindow], valuesV[kMaxWindow];
    for (int x0 = 0; x0 < width; x0 += kLanes) {
      // Lanes past the row's end, and neighbours outside the image, get weight 0 and an
      // infinite value, which never wins.
      Lanes half;
      float medianU[kLanes], medianV[kLanes];
      // All eight windows must fit: with r = 2 and width 20, only the block at x0 = 8 qualifies,
      // as 8 + 7 + 2 < 20.
      const bool interior = x0 >= r && x0 + kLanes - 1 + r < width && y >= r && y + r < height;
      if (interior) {
        // Every window inside the image: each neighbour offset is one vector load per plane
        // (the same values and the same order of sums as the general path below).
        const size_t i0 = size_t(y) * P + size_t(x0);
        Lanes total = {};
        int k = 0;
        for (int oy = -r; oy <= r; ++oy)
          for (int ox = -r; ox <= r; ++ox, ++k) {
            const size_t j = size_t(long(i0) + long(oy) * long(P) + ox);
            // Weights are read at the centre and flow values at the neighbour; memcpy allows these
            // loads at unaligned addresses.
            std::memcpy(&w[k], weights.plane(k) + i0, sizeof(Lanes));
            std::memcpy(&valuesU[k], u + j, sizeof(Lanes));
            std::memcpy(&valuesV[k], v + j, sizeof(Lanes));
            total += w[k];
          }
        half = 0.5f * total;
      }
      for (int l = 0; l < kLanes && !interior; ++l) {
        const int x = x0 + l;
        // Lanes beyond the row borrow the last pixel's index to keep it valid; their weights are 0
        // and their results are not stored.
        const size_t i = size_t(y) * P + size_t(std::min(x, width - 1));
        float total = 0.0f;
        int k = 0;
        for (int oy = -r; oy <= r; ++oy)
          for (int ox = -r; ox <= r; ++ox, ++k) {
            const bool inside =
                x < width && x + ox >= 0 && x + ox < width && y + oy >= 0 && y + oy < height;
            const size_t j = inside ? size_t(long(i) + long(oy) * long(P) + ox) : i;
            w[k][l] = inside ? weights.plane(k)[i] : 0.0f;
            valuesU[k][l] = inside ? u[j] : kNever;
            valuesV[k][l] = inside ? v[j] : kNever;
            total += w[k][l];
          }
        half[l] = 0.5f * total;
      }
      mediansOf(valuesU, w, window, half, medianU);
      mediansOf(valuesV, w, window, half, medianV);
      for (int l = 0; l < kLanes && x0 + l < width; ++l) {
        const size_t i = size_t(y) * P + size_t(x0 + l);
        // A pixel without weight (nothing trusted near it) keeps its vector.
        const bool weighed = half[l] > 0.0f;
        outU[i] = weighed ? medianU[l] : u[i];
        outV[i] = weighed ? medianV[l] : v[i];
      }
    }
  });
}

}  // namespace trl::refine
