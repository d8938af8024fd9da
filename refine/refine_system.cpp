/*
 * Builds the equations for the increment (du, dv), one 2 x 2 block per pixel plus links to its
 * four neighbours. smoothnessWeights must have filled the diffusivity of the whole image before
 * assembleSystem runs, because assembly reads it at neighbouring pixels too. Both evaluate the
 * robust weights at the increment passed in and then hold them fixed, which keeps the equations
 * linear; a new increment needs both calls again. Each row writes its own pixels only, so rows can
 * run in parallel.
 */
#include "refine/refine_system.h"

#include <cmath>
#include <cstddef>

#include "device/hd.h"
#include "device/parallel.h"
#include "gpu/OpticalFlowGPU_assembly.h"

namespace trl::refine {
namespace {

constexpr long kRowGrain = 8;
// Robust penaliser sqrt(s^2 + eps^2) of the data and smoothness terms; its derivative with
// respect to s^2 is 1 / (2 sqrt(s^2 + eps^2)).
constexpr float kEpsilon2 = 1e-6f;

// Takes the already squared magnitude. The epsilon bounds the weight where the residual vanishes:
// at 0 it is 0.5 / sqrt(1e-6) = 500.
TRELL_HD inline float robustWeight(float squared) {
  return 0.5f / std::sqrt(squared + kEpsilon2);
}

// Differences the sum a + b, here a flow component and its increment. At a border the missing side
// has offset 0 and span is 1 instead of 2, giving a one-sided difference: at x = 0, f(1) - f(0).
TRELL_HD inline float centralDifference(const float* a, const float* b, size_t i, size_t back,
                                        size_t ahead, float span) {
  return ((a[i + ahead] + b[i + ahead]) - (a[i - back] + b[i - back])) / span;
}

// The data part of pixel i: A00, A01, A11, b0, b1 accumulated over channels and terms.
struct DataBlock {
  // Normal equations of the weighted squares w (tx du + ty dv + tz)^2. The constant part tz moves
  // to the right-hand side, hence the minus signs on b0 and b1.
  float a00 = 0, a01 = 0, a11 = 0, b0 = 0, b1 = 0;
  TRELL_HD void add(float w, float tx, float ty, float tz) {
    a00 += w * tx * tx;
    a01 += w * tx * ty;
    a11 += w * ty * ty;
    b0 -= w * tx * tz;
    b1 -= w * ty * tz;
  }
};

}  // namespace

void smoothnessWeights(const RefineImages& im, const FlowState& st, float* diffusivity) {
  const int width = im.width, height = im.height;
  const size_t P = size_t(im.pitch());
  const float* weight = im.smoothWeight();
  trl::device::parallelFor(height, kRowGrain, [&](long row) {
    const int y = int(row);
    const size_t up = y > 0 ? P : 0, down = y < height - 1 ? P : 0;
    const float ySpan = float((up ? 1 : 0) + (down ? 1 : 0));
    for (int x = 0; x < width; ++x) {
      const size_t i = size_t(y) * P + x;
      const size_t left = x > 0 ? 1 : 0, right = x < width - 1 ? 1 : 0;
      const float xSpan = float(left + right);
      float squared = 0.0f;
      // An image one pixel wide has no horizontal neighbours; skipping the term avoids dividing by
      // zero.
      if (xSpan > 0) {
        const float ux = centralDifference(st.u, st.du, i, left, right, xSpan);
        const float vx = centralDifference(st.v, st.dv, i, left, right, xSpan);
        squared += ux * ux + vx * vx;
      }
      if (ySpan > 0) {
        const float uy = centralDifference(st.u, st.du, i, up, down, ySpan);
        const float vy = centralDifference(st.v, st.dv, i, up, down, ySpan);
        squared += uy * uy + vy * vy;
      }
      // One weight covers both components and both directions, so an edge in u relaxes the
      // smoothing of v as well.
      diffusivity[i] = weight[i] * robustWeight(squared);
    }
  });
}

void assembleSystem(const RefineImages& im, const PlaneSet& terms, const FlowState& st,
                    const float* diffusivity, const RefineSettings& s, float* matrix, float* rhs) {
  const int width = im.width, height = im.height, channels = im.channels;
  const size_t P = size_t(im.pitch());
  const size_t TP = terms.planeSize();
  const size_t MP = P * size_t(height);  // plane stride of the system records
  trl::device::parallelFor(height, kRowGrain, [&](long row) {
    const int y = int(row);
    for (int x = 0; x < width; ++x) {
      const size_t i = size_t(y) * P + x;
      // The current increment enters the residuals that set the weights, not the right-hand side:
      // the system solves for the whole increment, not for a correction to it.
      const float du = st.du[i], dv = st.dv[i];
      DataBlock d;
      for (int c = 0; c < channels; ++c) {
        const float* t = terms.plane(c * kTermPlanesPerChannel) + i;
        auto term = [&](int first, int k) { return t[size_t(first + k) * TP]; };
        auto residual = [&](int first) {
          return term(first, 0) * du + term(first, 1) * dv + term(first, 2);
        };
        // Brightness and gradient constancy, each channel under its own penaliser.
        const float rb = residual(kTermBrightness);
        d.add(robustWeight(rb * rb), term(kTermBrightness, 0), term(kTermBrightness, 1),
              term(kTermBrightness, 2));
        const float rx = residual(kTermGradientX), ry = residual(kTermGradientY);
        // The x and y gradient residuals share one weight, so a mismatch in either lowers the
        // influence of both.
        const float wg = s.gamma * robustWeight(rx * rx + ry * ry);
        d.add(wg, term(kTermGradientX, 0), term(kTermGradientX, 1), term(kTermGradientX, 2));
        d.add(wg, term(kTermGradientY, 0), term(kTermGradientY, 1), term(kTermGradientY, 2));
      }
      // Smoothness of the whole flow u + du: sum_n g (du(i) - du(n)) on the left, g (u(n) -
      // u(i)) on the right, for the links that exist.
      float a00 = d.a00, a11 = d.a11, b0 = d.b0, b1 = d.b1;
      const float a01 = d.a01;
      float links[4] = {0, 0, 0, 0};  // up, left, right, down
      const bool exists[4] = {y > 0, x > 0, x < width - 1, y < height - 1};
      const long offsets[4] = {-long(P), -1, 1, long(P)};
      for (int n = 0; n < 4; ++n) {
        if (!exists[n]) continue;
        const size_t j = size_t(long(i) + offsets[n]);
        // The neighbour computes the same mean from its side, so both directions of a link agree:
        // diffusivities 2 and 4 give g = 3 and a link of -3 in both rows.
        const float g = 0.5f * (diffusivity[i] + diffusivity[j]);
        links[n] = -g;
        a00 += g;
        a11 += g;
        b0 += g * (st.u[j] - st.u[i]);
        b1 += g * (st.v[j] - st.v[i]);
      }
      // Links across the image border stay 0 but are still written, so no value from an earlier
      // assembly survives there.
      matrix[kMatrixA00 * MP + i] = a00;
      matrix[kMatrixA01 * MP + i] = a01;
      matrix[kMatrixA10 * MP + i] = a01;
      matrix[kMatrixA11 * MP + i] = a11;
      matrix[kMatrixUp * MP + i] = links[0];
      matrix[kMatrixLeft * MP + i] = links[1];
      matrix[kMatrixRight * MP + i] = links[2];
      matrix[kMatrixDown * MP + i] = links[3];
      rhs[kRhsU * MP + i] = b0;
      rhs[kRhsV * MP + i] = b1;
    }
  });
}

}  // namespace trl::refine
