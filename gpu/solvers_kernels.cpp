// Kernels of the conjugate-gradient solver and its auxiliary variants: the stencil operator and
// residual, the preconditioners, the vector updates and the scaling kernels. Each pixel's work
// is a function of its indices and arguments; the arithmetic lives in solvers_pixel.h.
#include <cmath>
#include <cstddef>

#include "device/device.h"
#include "gpu/solvers.h"
#include "gpu/solvers_pixel.h"

using namespace trl::device;
using trl::solvers::Cross;
using trl::solvers::Links;
using trl::solvers::Neighbours;

namespace {

// Values of a plane around pixel i; absent neighbours are not read.
TRELL_HD inline Cross crossAt(const float* plane, int i, int pitch, Neighbours n) {
  return Cross{plane[i], n.up ? plane[i - pitch] : 0.0f, n.left ? plane[i - 1] : 0.0f,
               n.right ? plane[i + 1] : 0.0f, n.down ? plane[i + pitch] : 0.0f};
}

TRELL_HD inline Links linksAt(const float* matrix, int i, size_t P) {
  return Links{matrix[4 * P + i], matrix[6 * P + i], matrix[8 * P + i], matrix[10 * P + i]};
}

// q = A p at (x, y), both planes. Neighbours come straight from global memory: the GPU's
// shared tiles hold the same values, so the tiled and untiled kernels share this function.
TRELL_HD inline void mvmPixel(int x, int y, const float* matrix, const float* pu, const float* pv,
                              int height, int width, int pitch, float* q) {
  if (x >= width || y >= height) return;
  const size_t P = size_t(pitch) * size_t(height);
  const int i = y * pitch + x;
  const Neighbours n = trl::solvers::neighboursOf(x, y, width, height);
  float qu, qv;
  trl::solvers::operatorAt(n, matrix[i], matrix[2 * P + i], matrix[3 * P + i],
                           linksAt(matrix, i, P), crossAt(pu, i, pitch, n),
                           crossAt(pv, i, pitch, n), qu, qv);
  q[i] = qu;
  q[P + i] = qv;
}

// r = rhs - A x at (x, y), both planes; shared by the tiled and untiled kernels as above.
TRELL_HD inline void residualPixel(int x, int y, const float* matrix, const float* rhs,
                                   const float* du, const float* dv, int height, int width,
                                   int pitch, float* r) {
  if (x >= width || y >= height) return;
  const size_t P = size_t(pitch) * size_t(height);
  const int i = y * pitch + x;
  const Neighbours n = trl::solvers::neighboursOf(x, y, width, height);
  float ru, rv;
  trl::solvers::residualAt(n, matrix[i], matrix[P + i], matrix[2 * P + i], matrix[3 * P + i],
                           linksAt(matrix, i, P), rhs[i], rhs[P + i], crossAt(du, i, pitch, n),
                           crossAt(dv, i, pitch, n), ru, rv);
  r[i] = ru;
  r[P + i] = rv;
}

// z = M^-1 r with M = [A00 A01; A01 A11] (planes 0, 1, 3).
TRELL_HD inline void blockJacobiPixel(int x, int y, const float* matrix, const float* r, float* z,
                                      int height, int width, int pitch) {
  if (x >= width || y >= height) return;
  const size_t P = size_t(pitch) * size_t(height);
  const int i = y * pitch + x;
  float zu, zv;
  trl::solvers::blockJacobiAt(matrix[i], matrix[P + i], matrix[3 * P + i], r[i], r[P + i], zu, zv);
  z[i] = zu;
  z[P + i] = zv;
}

// A diagonal entry of magnitude below 1e-6 is taken as 1.
TRELL_HD inline float jacobiDiagonal(float d) {
  return std::fabs(double(d)) < 1e-6 ? 1.0f : d;
}

TRELL_HD inline void jacobiPixel(int x, int y, const float* matrix, const float* r, float* z,
                                 int height, int width, int pitch) {
  if (x >= width || y >= height) return;
  const size_t P = size_t(pitch) * size_t(height);
  const int i = y * pitch + x;
  z[i] = r[i] / jacobiDiagonal(matrix[i]);
  z[P + i] = r[P + i] / jacobiDiagonal(matrix[3 * P + i]);
}

// The inverse of [a c; c e] as (ia, ic, ie), the identity for a nearly singular block.
struct SymInverse {
  float a, c, e;
};
TRELL_HD inline SymInverse inverseBlock(float a, float c, float e) {
  const float det = a * e - c * c;
  if (!trl::solvers::solvableBlock(det)) return SymInverse{1.0f, 0.0f, 1.0f};
  return SymInverse{e / det, -c / det, a / det};
}
TRELL_HD inline void applyInverse(const SymInverse& m, float u, float v, float& ou, float& ov) {
  ou = m.a * u + m.c * v;
  ov = m.c * u + m.e * v;
}

// The pair (x, x + 1), x even, as a 4 x 4 block [B0 kI; kI B1] with k from plane 8 at x. With
// D = diag(B0, B1) the approximate inverse D^-1 - D^-1 C D^-1 is symmetric, so it stays a valid
// CG preconditioner: z0 = B0^-1 (r0 - k B1^-1 r1), z1 = B1^-1 (r1 - k B0^-1 r0). A pixel at
// even x without a right neighbour gets its plain 2 x 2 block inverse.
TRELL_HD inline void doubleBlockPixel(int x, int y, const float* matrix, const float* r, float* z,
                                      int height, int width, int pitch) {
  if (x >= width || y >= height || (x & 1) != 0) return;
  const size_t P = size_t(pitch) * size_t(height);
  const int i = y * pitch + x;
  const SymInverse m0 = inverseBlock(matrix[i], matrix[P + i], matrix[3 * P + i]);
  if (x + 1 >= width) {
    applyInverse(m0, r[i], r[P + i], z[i], z[P + i]);
    return;
  }
  const int j = i + 1;
  const SymInverse m1 = inverseBlock(matrix[j], matrix[P + j], matrix[3 * P + j]);
  const float k = matrix[8 * P + i];
  float y0u, y0v, y1u, y1v;
  applyInverse(m0, r[i], r[P + i], y0u, y0v);  // B0^-1 r0
  applyInverse(m1, r[j], r[P + j], y1u, y1v);  // B1^-1 r1
  float zu, zv;
  applyInverse(m0, r[i] - k * y1u, r[P + i] - k * y1v, zu, zv);
  float wu, wv;
  applyInverse(m1, r[j] - k * y0u, r[P + j] - k * y0v, wu, wv);
  z[i] = zu;
  z[P + i] = zv;
  z[j] = wu;
  z[P + j] = wv;
}

// A scale entry: the diagonal, or 1 where its magnitude is below 10.
TRELL_HD inline float rowScale(float d) {
  return std::fabs(d) < 10.0f ? 1.0f : d;
}

TRELL_HD inline void rowScalingPixel(int x, int y, float* matrix, float* rhs, float* scale,
                                     int height, int width, int pitch) {
  if (x >= width || y >= height) return;
  const size_t P = size_t(pitch) * size_t(height);
  const int i = y * pitch + x;
  const float s0 = rowScale(matrix[i]);
  const float s1 = rowScale(matrix[3 * P + i]);
  const float r0 = std::sqrt(s0), r1 = std::sqrt(s1);
  const float cross = std::sqrt(s0 * s1);
  matrix[i] = matrix[i] / s0;
  matrix[3 * P + i] = matrix[3 * P + i] / s1;
  for (int k : {1, 2, 4, 6, 8, 10}) matrix[k * P + i] = matrix[k * P + i] / cross;
  rhs[i] = rhs[i] / r0;
  rhs[P + i] = rhs[P + i] / r1;
  scale[i] = r0;
  scale[P + i] = r1;
}

}  // namespace

void computeResidual_opt_kernel(float* matrix, float* rhs, float* du, float* dv, int height,
                                int width, int pitch, float* r) {
  launchPixels([=] TRELL_HD(int x, int y) {
    residualPixel(x, y, matrix, rhs, du, dv, height, width, pitch, r);
  });
}

void computeResidual_kernel(float* matrix, float* rhs, float* du, float* dv, int height, int width,
                            int pitch, float* r) {
  launchPixels([=] TRELL_HD(int x, int y) {
    residualPixel(x, y, matrix, rhs, du, dv, height, width, pitch, r);
  });
}

void mvm_opt_kernel(float* matrix, float* pu, float* pv, int height, int width, int pitch,
                    float* q) {
  launchPixels(
      [=] TRELL_HD(int x, int y) { mvmPixel(x, y, matrix, pu, pv, height, width, pitch, q); });
}

void mvm_kernel(float* matrix, float* pu, float* pv, int height, int width, int pitch, float* q) {
  launchPixels(
      [=] TRELL_HD(int x, int y) { mvmPixel(x, y, matrix, pu, pv, height, width, pitch, q); });
}

void applyBlockJacobiPreconditioner_kernel(float* matrix, float* r, float* z, int height, int width,
                                           int pitch) {
  launchPixels(
      [=] TRELL_HD(int x, int y) { blockJacobiPixel(x, y, matrix, r, z, height, width, pitch); });
}

void applyJacobiPreconditioner_kernel(float* matrix, float* r, float* z, int height, int width,
                                      int pitch) {
  launchPixels(
      [=] TRELL_HD(int x, int y) { jacobiPixel(x, y, matrix, r, z, height, width, pitch); });
}

void applyDoubleBlockJacobiPreconditioner_kernel(float* matrix, float* r, float* z, int height,
                                                 int width, int pitch) {
  launchPixels(
      [=] TRELL_HD(int x, int y) { doubleBlockPixel(x, y, matrix, r, z, height, width, pitch); });
}

void mySaxpy2_kernel(float* x, float* p, float a, float* r, float* q, float b, int rows, int width,
                     int pitch) {
  launchPixels([=] TRELL_HD(int column, int row) {
    if (column >= width || row >= rows) return;
    const int i = row * pitch + column;
    x[i] = std::fma(p[i], a, x[i]);  // x = p a + x
    r[i] = std::fma(q[i], b, r[i]);  // r = q b + r
  });
}

void Scale_and_Add_kernel(float* p, float* z, float s, int rows, int width, int pitch) {
  launchPixels([=] TRELL_HD(int column, int row) {
    if (column >= width || row >= rows) return;
    const int i = row * pitch + column;
    p[i] = p[i] * s + z[i];  // p = p s + z
  });
}

void applyRowScaling_kernel(float* matrix, float* rhs, float* scale, int height, int width,
                            int pitch) {
  launchPixels([=] TRELL_HD(int x, int y) {
    rowScalingPixel(x, y, matrix, rhs, scale, height, width, pitch);
  });
}

void inverseScaling_kernel(float* scale, float* x, float* out, int height, int width, int pitch) {
  launchPixels([=] TRELL_HD(int column, int row) {
    if (column >= width || row >= height) return;
    const size_t P = size_t(pitch) * size_t(height);
    const int i = row * pitch + column;
    out[i] = x[i] / scale[i];
    out[P + i] = x[P + i] / scale[P + i];
  });
}

void Add1_kernel(float* a, float* b, int height, int width, int pitch) {
  launchPixels([=] TRELL_HD(int x, int y) {
    if (x >= width || y >= height) return;
    const int i = y * pitch + x;
    a[i] = a[i] + b[i];
  });
}

void Scale1_kernel(float* a, int height, int width, int pitch, float s) {
  launchPixels([=] TRELL_HD(int x, int y) {
    if (x >= width || y >= height) return;
    const int i = y * pitch + x;
    a[i] = a[i] * s;
  });
}
