/*
 * Prepares what the linear system is assembled from. Constructing RefineImages stores both images,
 * the first one's gradient and the smoothness weight, none of which depend on the flow.
 * lineariseData then runs for a given flow: per channel it warps the second image, differentiates
 * the result, averages the gradients of both images, and differentiates that average again for the
 * gradient terms. Each stage reads neighbouring pixels of the stage before, so a stage finishes
 * over the whole plane before the next begins.
 */
#include "refine/refine_terms.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "device/hd.h"
#include "device/parallel.h"

namespace trl::refine {
namespace {

constexpr long kRowGrain = 8;

TRELL_HD inline int clampIndex(int i, int n) {
  return i < 0 ? 0 : (i >= n ? n - 1 : i);
}

// (f(-2) - 8 f(-1) + 8 f(1) - f(2)) / 12 at index i of a line of n values `stride` apart.
TRELL_HD inline float derivativeAt(const float* line, int i, int n, int stride) {
  // On a ramp f(i) = i the interior result is (-4 + 16) / 12 = 1. At i = 0 both lower samples
  // repeat f(0), giving (8 - 2) / 12 = 0.5, so slopes are damped near the border.
  const float m2 = line[clampIndex(i - 2, n) * stride], m1 = line[clampIndex(i - 1, n) * stride];
  const float p1 = line[clampIndex(i + 1, n) * stride], p2 = line[clampIndex(i + 2, n) * stride];
  return ((m2 - 8.0f * m1) + (8.0f * p1 - p2)) / 12.0f;
}

// Bilinear sample of a plane at (x, y) inside [0, width - 1] x [0, height - 1].
TRELL_HD inline float bilinearAt(const float* plane, int pitch, int width, int height, float x,
                                 float y) {
  // The cap at width - 2 lets x = width - 1 use the last pair with fx = 1 rather than read past
  // the row; at width 1 both columns are 0.
  const int x0 = std::min(int(std::floor(x)), std::max(width - 2, 0));
  const int y0 = std::min(int(std::floor(y)), std::max(height - 2, 0));
  const int x1 = std::min(x0 + 1, width - 1), y1 = std::min(y0 + 1, height - 1);
  const float fx = x - float(x0), fy = y - float(y0);
  const float* r0 = plane + size_t(y0) * pitch;
  const float* r1 = plane + size_t(y1) * pitch;
  const float top = r0[x0] + fx * (r0[x1] - r0[x0]);
  const float bottom = r1[x0] + fx * (r1[x1] - r1[x0]);
  return top + fy * (bottom - top);
}

// The bounds are inclusive and match the range bilinearAt accepts. Warping and term building both
// use this test, so they agree on which pixels have data.
TRELL_HD inline bool targetInside(int x, int y, float u, float v, int width, int height) {
  const float tx = float(x) + u, ty = float(y) + v;
  return tx >= 0.0f && tx <= float(width - 1) && ty >= 0.0f && ty <= float(height - 1);
}

}  // namespace

// The output planes must not overlap the input, since rows run in parallel and the y derivative
// reads up to two rows above and below.
void derivatives(const float* in, float* dx, float* dy, int width, int height, int pitch) {
  trl::device::parallelFor(height, kRowGrain, [&](long row) {
    const int y = int(row);
    const float* line = in + size_t(y) * pitch;
    for (int x = 0; x < width; ++x) {
      if (dx) dx[size_t(y) * pitch + x] = derivativeAt(line, x, width, 1);
      if (dy) dy[size_t(y) * pitch + x] = derivativeAt(in + x, y, height, pitch);
    }
  });
}

// Sizes come from image1 alone, so image2 must have the same width, height and channel count. With
// 3 channels there are 13 planes: 0 to 2 and 3 to 5 hold the images, 6 to 11 the alternating x and
// y derivatives, 12 the weight.
RefineImages::RefineImages(const CTensor<float>& image1, const CTensor<float>& image2,
                           const RefineSettings& s)
    : width(image1.xSize()),
      height(image1.ySize()),
      channels(image1.zSize()),
      planes(4 * image1.zSize() + 1, image1.xSize(), image1.ySize()) {
  planes.upload(image1, 0);
  planes.upload(image2, channels);
  for (int c = 0; c < channels; ++c)
    derivatives(first(c), firstDx(c), firstDy(c), width, height, pitch());
  // alpha * exp(-kappa |grad I|), |grad I| the root of the channels' mean squared gradient.
  const int P = pitch();
  float* weight = smoothWeight();
  trl::device::parallelFor(height, kRowGrain, [&](long row) {
    for (int x = 0; x < width; ++x) {
      const size_t i = size_t(row) * P + x;
      float squared = 0.0f;
      for (int c = 0; c < channels; ++c) {
        const float gx = firstDx(c)[i], gy = firstDy(c)[i];
        squared += gx * gx + gy * gy;
      }
      float w = s.alpha;
      if (s.adaptSmoothness) {
        const float falloff = std::exp(-s.kappa * std::sqrt(squared / float(channels)));
        // A flat area has falloff 1; as the gradient grows the falloff shrinks for a positive
        // kappa, and minSmoothness keeps the weight from dropping below that share of alpha.
        w = s.alpha * std::max(falloff, s.minSmoothness);
      }
      weight[i] = w;
    }
  });
}

// The first five scratch planes are overwritten for each channel and hold nothing the caller needs
// afterwards. All planes are indexed with the pitch of the images, so scratch and terms must be
// laid out for the same image size.
void lineariseData(const RefineImages& im, const float* u, const float* v, const RefineSettings& s,
                   PlaneSet& terms, PlaneSet& scratch) {
  const int width = im.width, height = im.height, P = im.pitch();
  float* warped = scratch.plane(0);
  float* ix = scratch.plane(1);
  float* iy = scratch.plane(2);
  float* g2x = scratch.plane(3);
  float* g2y = scratch.plane(4);
  // Bounds the normalisation where the gradient vanishes: the scale then reaches its largest
  // value, 1 / zeta for a positive zeta.
  const float zeta2 = s.zeta * s.zeta;
  for (int c = 0; c < im.channels; ++c) {
    const float* first = im.first(c);
    const float* second = im.second(c);
    // The second image at x + (u, v); outside the image the first image stands in, so that
    // the derivatives near such pixels see no jump.
    trl::device::parallelFor(height, kRowGrain, [&](long row) {
      const int y = int(row);
      for (int x = 0; x < width; ++x) {
        const size_t i = size_t(y) * P + x;
        warped[i] = targetInside(x, y, u[i], v[i], width, height)
                        ? bilinearAt(second, P, width, height, float(x) + u[i], float(y) + v[i])
                        : first[i];
      }
    });
    // Differentiates the warped image itself, so the gradients belong to the first image's pixel
    // grid and can be averaged with and subtracted from g1x and g1y.
    derivatives(warped, g2x, g2y, width, height, P);
    const float* g1x = im.firstDx(c);
    const float* g1y = im.firstDy(c);
    trl::device::parallelFor(height, kRowGrain, [&](long row) {
      for (int x = 0; x < width; ++x) {
        const size_t i = size_t(row) * P + x;
        ix[i] = 0.5f * (g1x[i] + g2x[i]);
        iy[i] = 0.5f * (g1y[i] + g2y[i]);
      }
    });
    float* t = terms.plane(c * kTermPlanesPerChannel);
    const size_t TP = terms.planeSize();
    trl::device::parallelFor(height, kRowGrain, [&](long row) {
      const int y = int(row);
      for (int x = 0; x < width; ++x) {
        const size_t i = size_t(y) * P + x;
        // Pixels whose target is outside store these zeros, which also replace values of an
        // earlier flow. They add nothing to the data part, leaving the smoothness links to
        // determine their increment.
        float values[kTermPlanesPerChannel] = {};
        if (targetInside(x, y, u[i], v[i], width, height)) {
          const float ixx = derivativeAt(ix + size_t(y) * P, x, width, 1);
          // Averages both orders of the mixed derivative, so one ixy serves the x and the y
          // gradient term.
          const float ixy = 0.5f * (derivativeAt(ix + x, y, height, P) +
                                    derivativeAt(iy + size_t(y) * P, x, width, 1));
          const float iyy = derivativeAt(iy + x, y, height, P);
          // Each term scaled by 1 / sqrt(|its spatial gradient|^2 + zeta^2), so that its
          // square is normalised; without normalisation by 1 / zeta.
          auto scale = [&](float a, float b) {
            return s.normaliseData ? 1.0f / std::sqrt(a * a + b * b + zeta2) : 1.0f / s.zeta;
          };
          // With a gradient of (3, 4) and negligible zeta the scale is 1/5 and the stored pair
          // (0.6, 0.8), so the residual is roughly a distance in pixels instead of depending on
          // contrast.
          const float sb = scale(ix[i], iy[i]);
          const float sx = scale(ixx, ixy);
          const float sy = scale(ixy, iyy);
          values[kTermBrightness + 0] = sb * ix[i];
          values[kTermBrightness + 1] = sb * iy[i];
          // The temporal part is second minus first, the sign that makes the residual vanish when
          // the increment explains the remaining difference.
          values[kTermBrightness + 2] = sb * (warped[i] - first[i]);
          values[kTermGradientX + 0] = sx * ixx;
          values[kTermGradientX + 1] = sx * ixy;
          values[kTermGradientX + 2] = sx * (g2x[i] - g1x[i]);
          values[kTermGradientY + 0] = sy * ixy;
          values[kTermGradientY + 1] = sy * iyy;
          values[kTermGradientY + 2] = sy * (g2y[i] - g1y[i]);
        }
        for (int k = 0; k < kTermPlanesPerChannel; ++k) t[size_t(k) * TP + i] = values[k];
      }
    });
  }
}

}  // namespace trl::refine
