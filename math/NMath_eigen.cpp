// NMath eigen-decomposition of symmetric matrices by cyclic Jacobi rotations,
// the back-transformation from eigenvalues and eigenvectors, and the
// regularised inverse built from both.
#include <cmath>
#include <cstddef>
#include <utility>

#include "containers/CMatrix.h"
#include "containers/CVector.h"
#include "containers/Exceptions.h"
#include "math/NMath.h"
#include "math/NMathShapes.h"

namespace NMath {

namespace {

// A symmetric matrix that keeps going round without converging (only NaN or
// infinite entries do) is abandoned after this many sweeps.
constexpr int kMaxJacobiSweeps = 100;

// The rotation of one pair (g, h) by sine s and tau = s / (1 + c).
inline void rotate(float& g, float& h, float s, float tau) {
  const float gOld = g;
  const float hOld = h;
  g = gOld - s * (hOld + gOld * tau);
  h = hOld + s * (gOld - hOld * tau);
}

}  // namespace

void PATransformation(const CMatrix<float>& A, CVector<float>& lambda, CMatrix<float>& E,
                      bool ordering) {
  shapes::requireSquare("PATransformation", A);
  const int n = A.ySize();
  shapes::fitOutput(lambda, n);
  shapes::fitOutput(E, n, n);
  // Work on a full symmetric copy, a[p * n + q] = a_pq; both halves are rotated alike.
  float* a = new float[static_cast<std::size_t>(n) * n];
  for (int p = 0; p < n; ++p)
    for (int q = 0; q < n; ++q) a[p * n + q] = A(q, p);
  for (int p = 0; p < n; ++p)
    for (int q = 0; q < n; ++q) E(q, p) = p == q ? 1.0f : 0.0f;

  for (int sweep = 0; sweep < kMaxJacobiSweeps; ++sweep) {
    // off = 2 * sum_{p<q} a_pq^2; the negated test also ends on NaN
    float upper = 0;
    for (int p = 0; p < n; ++p)
      for (int q = p + 1; q < n; ++q) upper += a[p * n + q] * a[p * n + q];
    const float off = 2 * upper;
    if (!(off > 1e-8f)) break;
    for (int p = 0; p < n; ++p) {
      for (int q = p + 1; q < n; ++q) {
        const float apq = a[p * n + q];
        if (std::fabs(apq) < 1e-8f) continue;
        const double theta =
            (static_cast<double>(a[q * n + q]) - a[p * n + p]) / (2.0 * static_cast<double>(apq));
        float t = 1;
        if (std::fabs(theta) > 1e-6) {
          const double sign = theta > 0 ? 1.0 : -1.0;
          t = static_cast<float>(sign / (std::fabs(theta) + std::sqrt(theta * theta + 1.0)));
        }
        const float c = 1 / std::sqrt(t * t + 1);
        const float s = t * c;
        const float tau = s / (1 + c);
        const float shift = t * apq;
        a[p * n + p] -= shift;
        a[q * n + q] += shift;
        a[p * n + q] = 0;
        a[q * n + p] = 0;
        for (int r = 0; r < n; ++r) {
          if (r == p || r == q) continue;
          rotate(a[r * n + p], a[r * n + q], s, tau);
          a[p * n + r] = a[r * n + p];
          a[q * n + r] = a[r * n + q];
        }
        for (int r = 0; r < n; ++r) rotate(E(r, p), E(r, q), s, tau);
      }
    }
  }
  for (int k = 0; k < n; ++k) lambda[k] = a[k * n + k];
  delete[] a;

  if (!ordering) return;
  // Selection sort by decreasing |lambda|; a later entry wins only when strictly larger.
  for (int i = 0; i + 1 < n; ++i) {
    int best = i;
    for (int k = i + 1; k < n; ++k)
      if (std::fabs(lambda[k]) > std::fabs(lambda[best])) best = k;
    if (best == i) continue;
    std::swap(lambda[i], lambda[best]);
    for (int x = 0; x < n; ++x) std::swap(E(x, i), E(x, best));
  }
}

void PABacktransformation(const CMatrix<float>& E, const CVector<float>& lambda,
                          CMatrix<float>& A) {
  shapes::requireSquare("PABacktransformation", E);
  const int n = E.ySize();
  shapes::requireLength("PABacktransformation", lambda, n);
  shapes::fitOutput(A, n, n);
  // a_ij = sum_k lambda_k e_ki e_kj for j <= i, mirrored above the diagonal
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j <= i; ++j) {
      float sum = 0;
      for (int k = 0; k < n; ++k) sum += lambda[k] * E(i, k) * E(j, k);
      A(j, i) = sum;
      A(i, j) = sum;
    }
  }
}

void invRegularized(CMatrix<float>& A, int reg) {
  if (A.xSize() != A.ySize()) throw ENonquadraticMatrix(A.xSize(), A.ySize());
  const int n = A.xSize();
  CVector<float> lambda(n);
  CMatrix<float> E(n, n);
  PATransformation(A, lambda, E, true);
  const float limit = static_cast<float>(reg);
  for (int k = 0; k < n; ++k) lambda[k] = lambda[k] < limit ? 1 / limit : 1 / lambda[k];
  PABacktransformation(E, lambda, A);
}

}  // namespace NMath
