// NMath least squares and triangular factorisations: Householder QR, Cholesky,
// forward and back substitution, and the inverse from a Cholesky factor.
// In the comments a_ij is row i, column j, i.e. element (x = j, y = i).
#include <cmath>
#include <iostream>

#include "containers/CMatrix.h"
#include "containers/CVector.h"
#include "containers/Exceptions.h"
#include "math/NMath.h"
#include "math/NMathShapes.h"

namespace NMath {

void householder(CMatrix<float>& A, CVector<float>& b) {
  const int m = A.ySize();
  const int n = A.xSize();
  shapes::requireLength("householder", b, m);
  float* d = new float[n];
  int reached = 0;
  for (int j = 0; j < n && j < m; ++j) {
    // sigma = sum of a_ij^2 for i >= j
    float sigma = 0;
    for (int i = j; i < m; ++i) sigma += A(j, i) * A(j, i);
    if (sigma == 0) {
      std::cerr << "NMath::householder(): matrix is singular!" << std::endl;
      break;
    }
    const float ajj = A(j, j);
    const float alpha = ajj < 0 ? std::sqrt(sigma) : -std::sqrt(sigma);
    d[j] = alpha;
    const float f = alpha * ajj - sigma;
    A(j, j) = ajj - alpha;
    const float beta = 1 / f;
    // Reflect every later column: a_k += (a_j . a_k) beta a_j
    for (int k = j + 1; k < n; ++k) {
      float s = 0;
      for (int i = j; i < m; ++i) s += A(j, i) * A(k, i);
      for (int i = j; i < m; ++i) A(k, i) += s * beta * A(j, i);
    }
    float s = 0;
    for (int i = j; i < m; ++i) s += A(j, i) * b[i];
    for (int i = j; i < m; ++i) b[i] += s * beta * A(j, i);
    reached = j + 1;
  }
  // Columns after a zero column keep their partially reduced diagonal entries.
  for (int j = 0; j < reached; ++j) A(j, j) = d[j];
  delete[] d;
}

CVector<float> leastSquares(CMatrix<float>& A, CVector<float>& b) {
  if (A.ySize() < A.xSize())
    shapes::reject("leastSquares",
                   "matrix of " + shapes::extents(A) + " has fewer rows than columns");
  householder(A, b);
  const int n = A.xSize();
  CVector<float> x(n);
  // x_i = (b_i - sum_{k>i} r_ik x_k) / r_ii, from the last unknown up
  for (int i = n - 1; i >= 0; --i) {
    float sum = 0;
    for (int k = i + 1; k < n; ++k) sum += A(k, i) * x[k];
    x[i] = (b[i] - sum) / A(i, i);
  }
  return x;
}

void cholesky(CMatrix<float>& A) {
  if (A.xSize() != A.ySize()) throw ENonquadraticMatrix(A.xSize(), A.ySize());
  const int n = A.xSize();
  // The roots of the diagonal wait in p, so the input diagonal stays readable until the end.
  float* p = new float[n];
  for (int i = 0; i < n; ++i) {
    for (int j = i; j < n; ++j) {
      // s = a_ij - sum_{k = i-1 .. 0} a_ik a_jk
      float s = A(j, i);
      for (int k = i - 1; k >= 0; --k) s -= A(k, i) * A(k, j);
      if (j == i) {
        if (s <= 0) {  // not positive definite: stop with the partial state
          delete[] p;
          return;
        }
        p[i] = std::sqrt(s);
      } else {
        A(i, j) = s / p[i];
      }
    }
  }
  for (int i = 0; i < n; ++i) A(i, i) = p[i];
  delete[] p;
}

void triangularSolve(CMatrix<float>& L, CVector<float>& b, CVector<float>& x) {
  shapes::requireSquare("triangularSolve", L);
  const int n = L.ySize();
  shapes::requireLength("triangularSolve", b, n);
  shapes::fitOutput(x, n);
  // x_i = (b_i - sum_{k<i} l_ik x_k) / l_ii
  for (int i = 0; i < n; ++i) {
    float sum = 0;
    for (int k = 0; k < i; ++k) sum += L(k, i) * x[k];
    x[i] = (b[i] - sum) / L(i, i);
  }
}

void triangularSolve(CMatrix<float>& L, CMatrix<float>& B, CMatrix<float>& X) {
  shapes::requireSquare("triangularSolve", L);
  const int n = L.ySize();
  shapes::requireAtLeast("triangularSolve", B, n, 0);
  const int count = B.ySize();
  shapes::fitOutput(X, n, count);
  float* reciprocal = new float[n];
  for (int i = 0; i < n; ++i) reciprocal[i] = 1 / L(i, i);
  for (int r = 0; r < count; ++r) {
    for (int i = 0; i < n; ++i) {
      float sum = 0;
      for (int k = 0; k < i; ++k) sum += L(k, i) * X(k, r);
      X(i, r) = (B(i, r) - sum) * reciprocal[i];
    }
  }
  delete[] reciprocal;
}

void triangularSolveTransposed(CMatrix<float>& L, CVector<float>& b, CVector<float>& x) {
  shapes::requireSquare("triangularSolveTransposed", L);
  const int n = L.ySize();
  shapes::requireLength("triangularSolveTransposed", b, n);
  shapes::fitOutput(x, n);
  // x_i = (b_i - sum_{k>i} l_ki x_k) / l_ii, from the last unknown up
  for (int i = n - 1; i >= 0; --i) {
    float sum = 0;
    for (int k = i + 1; k < n; ++k) sum += L(i, k) * x[k];
    x[i] = (b[i] - sum) / L(i, i);
  }
}

void triangularSolveTransposed(CMatrix<float>& L, CMatrix<float>& B, CMatrix<float>& X) {
  shapes::requireSquare("triangularSolveTransposed", L);
  const int n = L.ySize();
  shapes::requireAtLeast("triangularSolveTransposed", B, n, 0);
  const int count = B.ySize();
  shapes::fitOutput(X, n, count);
  float* reciprocal = new float[n];
  for (int i = 0; i < n; ++i) reciprocal[i] = 1 / L(i, i);
  for (int r = 0; r < count; ++r) {
    for (int i = n - 1; i >= 0; --i) {
      float sum = 0;
      for (int k = i + 1; k < n; ++k) sum += L(i, k) * X(k, r);
      X(i, r) = (B(i, r) - sum) * reciprocal[i];
    }
  }
  delete[] reciprocal;
}

void choleskyInv(const CMatrix<float>& L, CMatrix<float>& Inv) {
  shapes::requireSquare("choleskyInv", L);
  const int n = L.ySize();
  shapes::fitOutput(Inv, n, n);
  float* reciprocal = new float[n];
  for (int i = 0; i < n; ++i) reciprocal[i] = 1 / L(i, i);
  // Column j of L^-1 (lower triangular, row-major in li) solves L y = e_j.
  float* li = new float[static_cast<std::size_t>(n) * n];
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < j; ++i) li[i * n + j] = 0;
    li[j * n + j] = reciprocal[j];
    for (int i = j + 1; i < n; ++i) {
      float sum = 0;
      for (int k = j; k < i; ++k) sum += L(k, i) * li[k * n + j];
      li[i * n + j] = -sum * reciprocal[i];
    }
  }
  // (L L^T)^-1 = L^-T L^-1: inv_ij = sum_k li_ki li_kj, zero terms for k < j skipped
  for (int i = 0; i < n; ++i) {
    for (int j = i; j < n; ++j) {
      float sum = 0;
      for (int k = j; k < n; ++k) sum += li[k * n + i] * li[k * n + j];
      Inv(j, i) = sum;
      Inv(i, j) = sum;
    }
  }
  delete[] li;
  delete[] reciprocal;
}

}  // namespace NMath
