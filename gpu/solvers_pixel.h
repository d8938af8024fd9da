// Per-pixel arithmetic of the solvers, written once and shared by the plain kernels and the
// fused CPU sweeps so that both give the same bits. Callers load the values; a neighbour that
// lies outside the image is flagged absent and its value is never used.
#pragma once

#include <bit>
#include <cmath>

#include "device/hd.h"

namespace trl::solvers {

// The four neighbours of a pixel in the order every solver visits them: up, left, right, down.
struct Neighbours {
  bool up, left, right, down;
};

TRELL_HD inline Neighbours neighboursOf(int x, int y, int width, int height) {
  return Neighbours{y >= 1, x >= 1, x < width - 1, y < height - 1};
}

// Values of one plane at a pixel and its four neighbours (absent ones arbitrary).
struct Cross {
  float centre, up, left, right, down;
};

// Neighbour coefficients (planes 4, 6, 8, 10) of a pixel.
struct Links {
  float up, left, right, down;
};

// q = A p at one pixel: qu = A00 pu + A10 pv, qv = A10 pu + A11 pv, then each present
// neighbour added with a fused multiply-add, in the order up, left, right, down.
TRELL_HD inline void operatorAt(Neighbours n, float a00, float a10, float a11, Links k,
                                const Cross& pu, const Cross& pv, float& qu, float& qv) {
  float su = a00 * pu.centre + a10 * pv.centre;
  float sv = a10 * pu.centre + a11 * pv.centre;
  if (n.up) {
    su = std::fma(k.up, pu.up, su);
    sv = std::fma(k.up, pv.up, sv);
  }
  if (n.left) {
    su = std::fma(k.left, pu.left, su);
    sv = std::fma(k.left, pv.left, sv);
  }
  if (n.right) {
    su = std::fma(k.right, pu.right, su);
    sv = std::fma(k.right, pv.right, sv);
  }
  if (n.down) {
    su = std::fma(k.down, pu.down, su);
    sv = std::fma(k.down, pv.down, sv);
  }
  qu = su;
  qv = sv;
}

// r = b - A x at one pixel: ru = b0 - (A00 xu + A10 xv), rv = b1 - (A01 xu + A11 xv) (A10 from
// plane 2, A01 from plane 1), then each present neighbour subtracted (not fused), in the
// order up, left, right, down.
TRELL_HD inline void residualAt(Neighbours n, float a00, float a01, float a10, float a11, Links k,
                                float b0, float b1, const Cross& xu, const Cross& xv, float& ru,
                                float& rv) {
  float su = b0 - (a00 * xu.centre + a10 * xv.centre);
  float sv = b1 - (a01 * xu.centre + a11 * xv.centre);
  if (n.up) {
    su = su - k.up * xu.up;
    sv = sv - k.up * xv.up;
  }
  if (n.left) {
    su = su - k.left * xu.left;
    sv = sv - k.left * xv.left;
  }
  if (n.right) {
    su = su - k.right * xu.right;
    sv = sv - k.right * xv.right;
  }
  if (n.down) {
    su = su - k.down * xu.down;
    sv = sv - k.down * xv.down;
  }
  ru = su;
  rv = sv;
}

// Whether a 2 x 2 block with determinant det is solved: |det| > 1e-4, compared in double.
// kDetBelow is the float just below 1e-4 and kDetAbove the next one, just above it, so for a
// float the comparison with kDetBelow in single precision is the same test (and vectorises
// without conversions); NaN fails both.
inline constexpr float kDetBelow = 0x1.a36e2ep-14f;
inline constexpr float kDetAbove = 0x1.a36e30p-14f;
static_assert(double(kDetBelow) < 1e-4 && double(kDetAbove) > 1e-4 &&
              std::bit_cast<unsigned>(kDetAbove) == std::bit_cast<unsigned>(kDetBelow) + 1);
TRELL_HD inline bool solvableBlock(float det) {
  return std::fabs(det) > kDetBelow;
}

// z = M^-1 r for the symmetric block [a c; c e]; a nearly singular block passes r through.
TRELL_HD inline void blockJacobiAt(float a, float c, float e, float ru, float rv, float& zu,
                                   float& zv) {
  const float det = a * e - c * c;
  // Both candidates are formed and one is selected, so that rows of pixels vectorise.
  const float su = (e * ru - c * rv) / det;
  const float sv = (a * rv - c * ru) / det;
  const bool solve = solvableBlock(det);
  zu = solve ? su : ru;
  zv = solve ? sv : rv;
}

}  // namespace trl::solvers
