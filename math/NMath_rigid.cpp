// NMath rigid-body motion: rotation matrices from Euler angles and the twist
// (theta v, theta omega) of a homogeneous 4 x 4 motion.
#include <cmath>

#include "containers/CMatrix.h"
#include "containers/CVector.h"
#include "math/NMath.h"
#include "math/NMathShapes.h"

namespace NMath {

namespace {

CMatrix<float> homogeneousIdentity() {
  CMatrix<float> m(4, 4, 0.0f);
  for (int i = 0; i < 4; ++i) m(i, i) = 1;
  return m;
}

CMatrix<double> identity3() {
  CMatrix<double> m(3, 3, 0.0);
  for (int i = 0; i < 3; ++i) m(i, i) = 1;
  return m;
}

}  // namespace

void eulerAngles(float a, float b, float c, CMatrix<float>& R) {
  // Element (x, y) is row y, column x.
  CMatrix<float> rx = homogeneousIdentity();
  rx(1, 1) = std::cos(a);
  rx(2, 1) = -std::sin(a);
  rx(1, 2) = std::sin(a);
  rx(2, 2) = std::cos(a);
  CMatrix<float> ry = homogeneousIdentity();
  ry(0, 0) = std::cos(b);
  ry(2, 0) = std::sin(b);
  ry(0, 2) = -std::sin(b);
  ry(2, 2) = std::cos(b);
  CMatrix<float> rz = homogeneousIdentity();
  rz(0, 0) = std::cos(c);
  rz(1, 0) = -std::sin(c);
  rz(0, 1) = std::sin(c);
  rz(1, 1) = std::cos(c);
  R = (rz * ry) * rx;
}

void RBM2Twist(CVector<float>& T, CMatrix<float>& M) {
  shapes::requireAtLeast("RBM2Twist", M, 4, 3);
  T.resize(6);
  // r(row, column) of the rotation block and the translation column, in double.
  auto r = [&M](int row, int column) { return static_cast<double>(M(column, row)); };
  const double t[3] = {r(0, 3), r(1, 3), r(2, 3)};

  double deviation = 0;
  for (int row = 0; row < 3; ++row)
    for (int column = 0; column < 3; ++column) {
      const double d = r(row, column) - (row == column ? 1.0 : 0.0);
      deviation += d * d;
    }
  if (deviation < 1e-7) {  // no rotation: the twist is the translation
    for (int i = 0; i < 3; ++i) {
      T[i] = static_cast<float>(t[i]);
      T[i + 3] = 0;
    }
    return;
  }

  const double cosine = (r(0, 0) + r(1, 1) + r(2, 2) - 1) / 2;
  double theta;
  if (cosine < -1)
    theta = Pi;
  else if (cosine > 1)
    theta = 1e-7;
  else
    theta = std::acos(cosine);
  if (std::sin(theta) == 0) theta += 1e-7;

  const double twoSin = 2 * std::sin(theta);
  const double omega[3] = {(r(2, 1) - r(1, 2)) / twoSin, (r(0, 2) - r(2, 0)) / twoSin,
                           (r(1, 0) - r(0, 1)) / twoSin};
  // Skew matrix of omega; element (x, y) is row y, column x.
  CMatrix<double> skew(3, 3, 0.0);
  skew(1, 0) = -omega[2];
  skew(2, 0) = omega[1];
  skew(0, 1) = omega[2];
  skew(2, 1) = -omega[0];
  skew(0, 2) = -omega[1];
  skew(1, 2) = omega[0];

  // R' = I + sin(theta) skew + (1 - cos(theta)) skew^2
  CMatrix<double> skew2 = skew;
  skew2 *= skew;
  CMatrix<double> rotation = identity3();
  for (int i = 0; i < 9; ++i)
    rotation[i] += std::sin(theta) * skew[i] + (1 - std::cos(theta)) * skew2[i];
  // A = (I - R') skew + theta omega omega^T
  CMatrix<double> A = identity3();
  for (int i = 0; i < 9; ++i) A[i] -= rotation[i];
  A *= skew;
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x) A(x, y) += theta * omega[y] * omega[x];
  // v = A^-1 t
  A.inv();
  CMatrix<double> v(1, 3);
  for (int i = 0; i < 3; ++i) v[i] = t[i];
  A *= v;
  for (int i = 0; i < 3; ++i) {
    T[i] = static_cast<float>(theta * A[i]);
    T[i + 3] = static_cast<float>(theta * omega[i]);
  }
}

}  // namespace NMath
