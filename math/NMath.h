// NMath: small dense linear algebra and angle arithmetic on the host (binomials, angles,
// least squares, Cholesky, Jacobi, SVD, rigid-body twists) on CMatrix<float>, element
// (x, y) = column x, row y. Outputs too small for a result are resized; misfitting inputs
// throw std::invalid_argument, or ENonquadraticMatrix in cholesky and invRegularized.
#pragma once

template <class T>
class CVector;
template <class T>
class CMatrix;

namespace NMath {

// The float nearest to pi (3.1415927), shared by the host filters and the colour coding.
extern const float Pi;

// n! in 32-bit arithmetic (wraps on overflow); 1 for n < 2.
int faculty(int n);
// Binomial coefficient n over k, with k mirrored to at most n/2.
int binCoeff(int n, int k);
// Direction angle of (x2 - x1, y2 - y1) in (-pi, pi].
float tangent(float x1, float y1, float x2, float y2);
// |a - b| folded once into [0, pi].
float absAngleDifference(float a, float b);
// a - b, wrapped once into [-pi, pi].
float angleDifference(float a, float b);
// a + b, wrapped once into [-pi, pi].
float angleSum(float a, float b);
// Rounds halves upwards (towards +infinity); saturates outside int, NaN gives 0.
int round(float x);

// In-place Householder QR of the m x n matrix A (m >= n), applied to b as well.
void householder(CMatrix<float>& A, CVector<float>& b);
// Least-squares solution of A x = b; A and b are overwritten.
CVector<float> leastSquares(CMatrix<float>& A, CVector<float>& b);
// In-place Cholesky factor L of a symmetric positive-definite A (lower triangle).
void cholesky(CMatrix<float>& A);
// Forward substitution L x = b.
void triangularSolve(CMatrix<float>& L, CVector<float>& b, CVector<float>& x);
// Forward substitution for each row of B into the matching row of X.
void triangularSolve(CMatrix<float>& L, CMatrix<float>& B, CMatrix<float>& X);
// Back substitution L^T x = b.
void triangularSolveTransposed(CMatrix<float>& L, CVector<float>& b, CVector<float>& x);
// Back substitution for each row of B into the matching row of X.
void triangularSolveTransposed(CMatrix<float>& L, CMatrix<float>& B, CMatrix<float>& X);
// Full symmetric inverse of L L^T into Inv (sized n x n by the caller).
void choleskyInv(const CMatrix<float>& L, CMatrix<float>& Inv);
// Eigen-decomposition of a symmetric matrix by cyclic Jacobi rotations: eigenvalues in
// lambda, eigenvectors as rows of E; ordering sorts by decreasing absolute eigenvalue.
void PATransformation(const CMatrix<float>& A, CVector<float>& lambda, CMatrix<float>& E,
                      bool ordering);
// A = E^T diag(lambda) E.
void PABacktransformation(const CMatrix<float>& E, const CVector<float>& lambda, CMatrix<float>& A);
// In-place inverse of a symmetric matrix; eigenvalues below reg are inverted as reg.
void invRegularized(CMatrix<float>& A, int reg);
// A = U S V^T of the m x n matrix passed in U (overwritten by U); the singular values go
// to the diagonal of the n x n S, the right singular vectors to the columns of the n x n V.
// `iterations` bounds the QR steps per singular value (exhaustion is reported on stderr).
void svd(CMatrix<float>& U, CMatrix<float>& S, CMatrix<float>& V, bool ordering, int iterations);
// U <- U diag(S) V^T.
void svdBack(CMatrix<float>& U, const CMatrix<float>& S, const CMatrix<float>& V);
// R = Rz(c) Ry(b) Rx(a) as a 4 x 4 homogeneous matrix.
void eulerAngles(float a, float b, float c, CMatrix<float>& R);
// Twist (theta v, theta omega) of the 4 x 4 rigid-body motion M; T gets length 6.
void RBM2Twist(CVector<float>& T, CMatrix<float>& M);

}  // namespace NMath
