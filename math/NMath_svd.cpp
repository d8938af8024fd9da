// NMath singular value decomposition (Golub-Reinsch): Householder reduction to
// bidiagonal form, accumulation of both transformations, and implicitly
// shifted QR steps on the bidiagonal form; plus the recomposition U S V^T.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <utility>

#include "containers/CMatrix.h"
#include "math/NMath.h"
#include "math/NMathShapes.h"

namespace NMath {

namespace {

// sqrt(a^2 + b^2) with the larger magnitude outside the root, so nothing over- or underflows.
float hypotenuse(float a, float b) {
  const float absA = std::fabs(a);
  const float absB = std::fabs(b);
  if (absA > absB) {
    const float r = absB / absA;
    return absA * std::sqrt(1 + r * r);
  }
  if (absB == 0) return 0;
  const float r = absA / absB;
  return absB * std::sqrt(1 + r * r);
}

// |a| with the sign of b.
float withSign(float a, float b) {
  return b >= 0 ? std::fabs(a) : -std::fabs(a);
}

}  // namespace

void svd(CMatrix<float>& U, CMatrix<float>& S, CMatrix<float>& V, bool ordering, int iterations) {
  const int m = U.ySize();
  const int n = U.xSize();
  if (S.xSize() < n || S.ySize() < n) {
    S.resize(n, n);
    S.fill(0);
  }
  shapes::fitOutput(V, n, n);
  // a(i, j) is row i, column j of the matrix being decomposed (and finally of U).
  auto a = [&U](int i, int j) -> float& { return U(j, i); };
  auto v = [&V](int i, int j) -> float& { return V(j, i); };
  float* w = new float[n];
  float* rv1 = new float[n];

  // Householder reduction to bidiagonal form: diagonal in w, superdiagonal in rv1.
  float g = 0, scale = 0, anorm = 0;
  int l = 0;
  for (int i = 0; i < n; ++i) {
    l = i + 1;
    rv1[i] = scale * g;
    g = scale = 0;
    float s = 0;
    if (i < m) {
      for (int k = i; k < m; ++k) scale += std::fabs(a(k, i));
      if (scale != 0) {
        for (int k = i; k < m; ++k) {
          a(k, i) /= scale;
          s += a(k, i) * a(k, i);
        }
        float f = a(i, i);
        g = -withSign(std::sqrt(s), f);
        const float h = f * g - s;
        a(i, i) = f - g;
        for (int j = l; j < n; ++j) {
          s = 0;
          for (int k = i; k < m; ++k) s += a(k, i) * a(k, j);
          f = s / h;
          for (int k = i; k < m; ++k) a(k, j) += f * a(k, i);
        }
        for (int k = i; k < m; ++k) a(k, i) *= scale;
      }
    }
    w[i] = scale * g;
    g = s = scale = 0;
    if (i < m && i != n - 1) {
      for (int k = l; k < n; ++k) scale += std::fabs(a(i, k));
      if (scale != 0) {
        for (int k = l; k < n; ++k) {
          a(i, k) /= scale;
          s += a(i, k) * a(i, k);
        }
        const float f = a(i, l);
        g = -withSign(std::sqrt(s), f);
        const float h = f * g - s;
        a(i, l) = f - g;
        for (int k = l; k < n; ++k) rv1[k] = a(i, k) / h;
        for (int j = l; j < m; ++j) {
          s = 0;
          for (int k = l; k < n; ++k) s += a(j, k) * a(i, k);
          for (int k = l; k < n; ++k) a(j, k) += s * rv1[k];
        }
        for (int k = l; k < n; ++k) a(i, k) *= scale;
      }
    }
    anorm = std::max(anorm, std::fabs(w[i]) + std::fabs(rv1[i]));
  }

  // Accumulation of the right-hand transformations into V.
  for (int i = n - 1; i >= 0; --i) {
    if (i < n - 1) {
      if (g != 0) {
        // Divided twice so that a tiny a(i, l) cannot underflow the quotient.
        for (int j = l; j < n; ++j) v(j, i) = (a(i, j) / a(i, l)) / g;
        for (int j = l; j < n; ++j) {
          float s = 0;
          for (int k = l; k < n; ++k) s += a(i, k) * v(k, j);
          for (int k = l; k < n; ++k) v(k, j) += s * v(k, i);
        }
      }
      for (int j = l; j < n; ++j) v(i, j) = v(j, i) = 0;
    }
    v(i, i) = 1;
    g = rv1[i];
    l = i;
  }

  // Accumulation of the left-hand transformations into U.
  for (int i = std::min(m, n) - 1; i >= 0; --i) {
    l = i + 1;
    g = w[i];
    for (int j = l; j < n; ++j) a(i, j) = 0;
    if (g != 0) {
      g = 1 / g;
      for (int j = l; j < n; ++j) {
        float s = 0;
        for (int k = l; k < m; ++k) s += a(k, i) * a(k, j);
        const float f = (s / a(i, i)) * g;
        for (int k = i; k < m; ++k) a(k, j) += f * a(k, i);
      }
      for (int j = i; j < m; ++j) a(j, i) *= g;
    } else {
      for (int j = i; j < m; ++j) a(j, i) = 0;
    }
    a(i, i) += 1;
  }

  // Diagonalisation of the bidiagonal form, from the last singular value to the first.
  for (int k = n - 1; k >= 0; --k) {
    for (int its = 1; its <= iterations; ++its) {
      // Look for a split: a negligible superdiagonal rv1[l], or a negligible
      // diagonal w[l - 1], which needs cancelling first.
      bool cancel = true;
      int nm = 0;
      for (l = k; l >= 0; --l) {
        nm = l - 1;
        // rv1[0] is 0, so l = 0 always stops here (tested first so w[-1] is never read).
        if (l == 0 || std::fabs(rv1[l]) + anorm == anorm) {
          cancel = false;
          break;
        }
        if (std::fabs(w[nm]) + anorm == anorm) break;
      }
      if (cancel) {
        float c = 0, s = 1;
        for (int i = l; i <= k; ++i) {
          const float f = s * rv1[i];
          rv1[i] = c * rv1[i];
          if (std::fabs(f) + anorm == anorm) break;
          g = w[i];
          float h = hypotenuse(f, g);
          w[i] = h;
          h = 1 / h;
          c = g * h;
          s = -f * h;
          for (int j = 0; j < m; ++j) {
            const float y = a(j, nm);
            const float z = a(j, i);
            a(j, nm) = y * c + z * s;
            a(j, i) = z * c - y * s;
          }
        }
      }
      float z = w[k];
      if (l == k) {  // converged; make the singular value non-negative
        if (z < 0) {
          w[k] = -z;
          for (int j = 0; j < n; ++j) v(j, k) = -v(j, k);
        }
        break;
      }
      if (its == iterations)
        std::cerr << "svd: No convergence in " << iterations << " iterations" << std::endl;
      // Shift from the bottom 2x2 minor.
      float x = w[l];
      nm = k - 1;
      float y = w[nm];
      g = rv1[nm];
      float h = rv1[k];
      float f = ((y - z) * (y + z) + (g - h) * (g + h)) / (2 * h * y);
      g = hypotenuse(f, 1);
      f = ((x - z) * (x + z) + h * ((y / (f + withSign(g, f))) - h)) / x;
      // Next QR transformation, chasing the bulge with Givens rotations.
      float c = 1, s = 1;
      for (int j = l; j <= nm; ++j) {
        const int i = j + 1;
        g = rv1[i];
        y = w[i];
        h = s * g;
        g = c * g;
        z = hypotenuse(f, h);
        rv1[j] = z;
        c = f / z;
        s = h / z;
        f = x * c + g * s;
        g = g * c - x * s;
        h = y * s;
        y *= c;
        for (int jj = 0; jj < n; ++jj) {
          const float vx = v(jj, j);
          const float vz = v(jj, i);
          v(jj, j) = vx * c + vz * s;
          v(jj, i) = vz * c - vx * s;
        }
        z = hypotenuse(f, h);
        w[j] = z;
        if (z != 0) {
          z = 1 / z;
          c = f * z;
          s = h * z;
        }
        f = c * g + s * y;
        x = c * y - s * g;
        for (int jj = 0; jj < m; ++jj) {
          const float ay = a(jj, j);
          const float az = a(jj, i);
          a(jj, j) = ay * c + az * s;
          a(jj, i) = az * c - ay * s;
        }
      }
      rv1[l] = 0;
      rv1[k] = f;
      w[k] = x;
    }
  }

  if (ordering) {
    // Selection sort by decreasing |w|; a later entry wins only when strictly larger.
    for (int i = 0; i + 1 < n; ++i) {
      int best = i;
      for (int k = i + 1; k < n; ++k)
        if (std::fabs(w[k]) > std::fabs(w[best])) best = k;
      if (best == i) continue;
      std::swap(w[i], w[best]);
      for (int j = 0; j < m; ++j) std::swap(a(j, i), a(j, best));
      for (int j = 0; j < n; ++j) std::swap(v(j, i), v(j, best));
    }
  }
  for (int i = 0; i < n; ++i) S(i, i) = w[i];
  delete[] rv1;
  delete[] w;
}

void svdBack(CMatrix<float>& U, const CMatrix<float>& S, const CMatrix<float>& V) {
  const int n = U.xSize();
  shapes::requireAtLeast("svdBack", S, n, n);
  // U diag(S): column i scaled by S(i, i)
  for (int y = 0; y < U.ySize(); ++y)
    for (int i = 0; i < n; ++i) U(i, y) *= S(i, i);
  // U <- U V^T (the product checks that V fits)
  CMatrix<float> transposed(V.ySize(), V.xSize());
  for (int y = 0; y < V.ySize(); ++y)
    for (int x = 0; x < V.xSize(); ++x) transposed(y, x) = V(x, y);
  U *= transposed;
}

}  // namespace NMath
