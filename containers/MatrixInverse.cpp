// In-place inversion of CMatrix<double> by Gauss-Jordan elimination with
// partial pivoting; the row exchanges are undone as one column permutation.
#include <cmath>
#include <vector>

#include "containers/CMatrix.h"

template <>
void CMatrix<double>::inv() {
  if (mXSize != mYSize) throw ENonquadraticMatrix(mXSize, mYSize);
  const int n = mXSize;
  // M[r][c] is element (c, r).
  auto at = [this, n](int r, int c) -> double& { return mData[r * n + c]; };

  std::vector<int> perm(n);
  for (int i = 0; i < n; ++i) perm[i] = i;

  for (int k = 0; k < n; ++k) {
    // Pivot: largest magnitude in column k at or below row k; the earlier row wins ties.
    int pivotRow = k;
    double largest = std::fabs(at(k, k));
    for (int r = k + 1; r < n; ++r) {
      if (std::fabs(at(r, k)) > largest) {
        largest = std::fabs(at(r, k));
        pivotRow = r;
      }
    }
    // Singular: stop and leave the matrix as it stands.
    if (!(largest > 0.0)) return;
    if (pivotRow > k) {
      for (int c = 0; c < n; ++c) std::swap(at(k, c), at(pivotRow, c));
      std::swap(perm[k], perm[pivotRow]);
    }

    const double q = 1.0 / at(k, k);
    for (int r = 0; r < n; ++r) at(r, k) *= q;
    at(k, k) = q;
    // Uses the scaled column k and the not yet scaled row k.
    for (int j = 0; j < n; ++j) {
      if (j == k) continue;
      for (int i = 0; i < n; ++i) {
        if (i == k) continue;
        at(i, j) = at(i, j) - at(i, k) * at(k, j);
      }
      at(k, j) = at(k, j) * (-q);
    }
  }

  // Undo the row exchanges: in every row, column c moves to column perm[c].
  std::vector<double> row(n);
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c) row[perm[c]] = at(r, c);
    for (int c = 0; c < n; ++c) at(r, c) = row[c];
  }
}
