// Per-pixel inputs of the fixed-point system: the brightness- and gradient-constancy motion
// tensors, the robust weights of the two data terms, the smoothness diffusivities on the links
// between pixels, and host-side checks of each against reference planes.
#pragma once

#include <cmath>
#include <cstddef>

#include "device/hd.h"
#include "device/parallel.h"

// ---- Tensor layout ------------------------------------------------------------------------
// A motion tensor is a symmetric 3 x 3 matrix per pixel in six planes at stride
// P = pitch * height; index 1 stands for du, 2 for dv, 3 for the constant 1 of (du, dv, 1).
inline constexpr int kTensorJ11 = 0;
inline constexpr int kTensorJ22 = 1;
inline constexpr int kTensorJ33 = 2;
inline constexpr int kTensorJ12 = 3;
inline constexpr int kTensorJ13 = 4;
inline constexpr int kTensorJ23 = 5;
inline constexpr int kTensorPlanes = 6;

// The fourth-order central first-derivative taps (1, -8, 0, 8, -1) / 12 and the central
// difference taps (-0.5, 0, 0.5), in correlation order.
extern const float kDerivativeTaps5[5];
extern const float kCentralTaps3[3];

// ---- Per-pixel maths shared by the kernels and the fused sweeps -----------------------------
// Squared linearised residual (du, dv, 1) J (du, dv, 1)^T: q and t in single precision, in
// this order, and q + 2 t in double, rounded to float.
TRELL_HD inline float tensorResidual(float j11, float j22, float j33, float j12, float j13,
                                     float j23, float du, float dv) {
  const float q = j33 + du * (du * j11) + dv * (dv * j22);
  const float t = dv * j23 + (dv * (du * j12) + du * j13);
  return float(double(q) + 2.0 * double(t));
}

// sqrt(s + 1e-6) in double; a negative residual (rounding) counts as 0.
TRELL_HD inline double robustRoot(float s) {
  return std::sqrt(s < 0.0f ? 1e-6 : double(s) + 1e-6);
}

// Robust weight `numerator` / sqrt(s + 1e-6) of tensor plane values j (stride P) at pixel i.
TRELL_HD inline float tensorWeight(const float* j, size_t P, int i, float du, float dv,
                                   double numerator) {
  const float s = tensorResidual(j[i], j[P + i], j[2 * P + i], j[3 * P + i], j[4 * P + i],
                                 j[5 * P + i], du, dv);
  return float(numerator / robustRoot(s));
}

// Squared joint gradient of one flow component on a link: the difference w1 - w0 across it
// and the mean of the central differences t0, t1 along it.
TRELL_HD inline float linkGradient(float w0, float w1, float t0, float t1) {
  const float across = w1 - w0;
  const float along = 0.5f * (t0 + t1);
  return across * across + along * along;
}

// One tap sum of the 3-tap central difference (-0.5, 0, 0.5) in correlation order, one fused
// multiply-add per tap from 0: the same operations as the small-tile filter path.
TRELL_HD inline float centralDifference(float before, float at, float after) {
  return std::fma(0.5f, after, std::fma(0.0f, at, std::fma(-0.5f, before, 0.0f)));
}

// 1 / sqrt(value + 1e-6) in double, rounded to float.
TRELL_HD inline float diffusivityFromSquare(float value) {
  return float(1.0 / std::sqrt(double(value) + 1e-6));
}

// One tap sum of the 5-tap derivative (1, -8, 0, 8, -1) / 12 over the samples at offsets
// -2 .. 2, one fused multiply-add per tap from 0, as the small-tile filter path sums.
TRELL_HD inline float derivative5(float m2, float m1, float c, float p1, float p2) {
  constexpr float t0 = float(1.0 / 12.0), t1 = float(-8.0 / 12.0), t3 = float(8.0 / 12.0),
                  t4 = float(-1.0 / 12.0);
  return std::fma(t4, p2,
                  std::fma(t3, p1, std::fma(0.0f, c, std::fma(t1, m1, std::fma(t0, m2, 0.0f)))));
}

// Normalisation of one channel's brightness constraint: m / sqrt(ix^2 + iy^2 + 1e-6), the sum
// of squares in single precision, root and division in double, rounded to float.
TRELL_HD inline float brightnessLambda(float ix, float iy, float m) {
  return float(double(m) / std::sqrt(double(ix * ix + iy * iy) + 1e-6));
}

// Adds the brightness-constancy tensor of one channel at pixel i (planes at stride P), each
// entry with one fused multiply-add onto the stored value.
TRELL_HD inline void accumulateBrightness(float* J, size_t P, int i, float ix, float iy, float iz,
                                          float lambda) {
  const float xl = ix * lambda, yl = iy * lambda, zl = iz * lambda;
  J[i] = std::fma(ix, xl, J[i]);
  J[P + i] = std::fma(iy, yl, J[P + i]);
  J[2 * P + i] = std::fma(iz, zl, J[2 * P + i]);
  J[3 * P + i] = std::fma(iy, xl, J[3 * P + i]);
  J[4 * P + i] = std::fma(iz, xl, J[4 * P + i]);
  J[5 * P + i] = std::fma(iz, yl, J[5 * P + i]);
}

TRELL_HD inline void addBrightnessTensor(float* J, size_t P, int i, float ix, float iy, float iz,
                                         float m) {
  accumulateBrightness(J, P, i, ix, iy, iz, brightnessLambda(ix, iy, m));
}

// Normalisation of one gradient constraint with spatial gradient (a, b): 1 / sqrt(a^2 + b^2 +
// 1e-6), the sum of squares in single precision, root and reciprocal in double.
TRELL_HD inline float gradientLambda(float a, float b) {
  return float(1.0 / std::sqrt(double(a * a + b * b) + 1e-6));
}

// Adds the gradient-constancy tensor of one channel at pixel i: the constraints
// ixx du + ixy dv + izx (normalised by l1) and ixy du + iyy dv + izy (by l2), weighted by the
// mask m. Plain single-precision products and sums, left to right.
TRELL_HD inline void accumulateGradient(float* J, size_t P, int i, float ixx, float ixy, float iyy,
                                        float izx, float izy, float m, float l1, float l2) {
  J[i] = J[i] + m * ((ixx * ixx) * l1 + (ixy * ixy) * l2);
  J[P + i] = J[P + i] + m * ((ixy * ixy) * l1 + (iyy * iyy) * l2);
  J[2 * P + i] = J[2 * P + i] + m * ((izx * izx) * l1 + (izy * izy) * l2);
  J[3 * P + i] = J[3 * P + i] + m * ((ixx * ixy) * l1 + (ixy * iyy) * l2);
  J[4 * P + i] = J[4 * P + i] + m * ((ixx * izx) * l1 + (ixy * izy) * l2);
  J[5 * P + i] = J[5 * P + i] + m * ((ixy * izx) * l1 + (iyy * izy) * l2);
}

TRELL_HD inline void addGradientTensor(float* J, size_t P, int i, float ixx, float ixy, float iyy,
                                       float izx, float izy, float m) {
  accumulateGradient(J, P, i, ixx, ixy, iyy, izx, izy, m, gradientLambda(ixx, ixy),
                     gradientLambda(ixy, iyy));
}

// Runs body(y0, y1) over consecutive bands of `bandRows` rows covering [0, height), in parallel
// in parallel when the image is large enough. Bands are fixed by the size alone, so a
// sweep whose pixels are written by exactly one band gives the same values on any thread count;
// workers take bands as they finish, so that a busy core does not hold up the others.
template <class Body>
void forEachRowBand(int height, int width, int bandRows, Body&& body) {
  const int bands = (height + bandRows - 1) / bandRows;
  auto run = [&](int b) {
    const int y0 = b * bandRows;
    body(y0, y0 + bandRows < height ? y0 + bandRows : height);
  };
  // Below this many pixels handing out the bands costs more than the sweep.
  constexpr long kInlinePixels = 16384;
  const long grain = long(height) * width < kInlinePixels ? bands : 1;
  trl::device::parallelFor(bands, grain, [&](long b) { run(int(b)); });
}

// ---- Row paths of the CPU backend ----------------------------------------------------------
// The same values as the per-pixel functions above, a row at a time, in loops the compiler
// vectorises; the double-precision roots go through vector instructions, which the compiler
// does not emit for std::sqrt while it must keep errno. Pointers point at the row's first pixel;
// planes of a record follow at stride P. Rows may not overlap their outputs.

// out[x] = float(num / sqrt(double(squares[x]) + 1e-6)) for x < n, num = numerators[x] (as
// double) or `numerator` when numerators is null. With negativeAsZero a negative square uses
// 1e-6 alone. out may be squares.
void reciprocalRootRow(float* out, const float* squares, const float* numerators, double numerator,
                       bool negativeAsZero, int n);

// weight[x] = numerator / sqrt(s + 1e-6) of the linearised residual s of tensor J.
void tensorWeightRow(const float* J, size_t P, const float* du, const float* dv, float* weight,
                     double numerator, int n);

// Adds one channel's brightness and gradient-constancy tensors along a row.
void brightnessTensorRow(float* J, size_t P, const float* ix, const float* iy, const float* iz,
                         const float* m, int n);
void gradientTensorRow(float* J, size_t P, const float* ixx, const float* ixy, const float* iyy,
                       const float* izx, const float* izy, const float* m, int n);

// ---- Motion tensors -----------------------------------------------------------------------
// Adds the brightness (dataTensor) and gradient-constancy (gradTensor) tensors of every
// channel of `first` and `warped` (channels planes at stride P) into the two six-plane
// records; the caller clears them first. Spatial derivatives come from `first` alone, the
// warped image enters through Iz = warped - first. Runs as one sweep of row bands that keeps
// the eight derivative planes in per-thread rows (no temporary device planes).
void MakeST(float* first, float* warped, float* dataTensor, float* gradTensor, float* mask,
            int height, int width, int pitch, int channels);
// The same values through the eight filter passes, Diff_kernel and the two tensor kernels per
// channel; the reference that the fused sweep of MakeST is tested against.
void MakeSTPasses(float* first, float* warped, float* dataTensor, float* gradTensor, float* mask,
                  int height, int width, int pitch, int channels);
// Adds the tensors of rows [y0, y1) with the values of MakeST, on the calling thread.
void motionTensorRows(const float* first, const float* warped, float* dataTensor, float* gradTensor,
                      const float* mask, int height, int width, int pitch, int channels, int y0,
                      int y1);

// J += lambda * (Ix, Iy, Iz)(Ix, Iy, Iz)^T with lambda = mask / sqrt(Ix^2 + Iy^2 + 1e-6).
void makeST_kernel(float* dataTensor, float* Ix, float* Iy, float* Iz, float* mask, int height,
                   int width, int pitch);
// J' += mask * (the tensors of Ixx du + Ixy dv + Izx and Ixy du + Iyy dv + Izy, each
// normalised by 1 / sqrt(its squared spatial gradient + 1e-6)).
void makeST2_kernel(float* gradTensor, float* Ixx, float* Ixy, float* Iyy, float* Izx, float* Izy,
                    float* mask, int height, int width, int pitch);

// ---- Robust weights -----------------------------------------------------------------------
// dataWeight = 1 / sqrt(s + 1e-6) and gradWeight = gamma / sqrt(s' + 1e-6), s the squared
// linearised residual (du, dv, 1) J (du, dv, 1)^T of the tensor (a negative s counts as 0).
void DataFactor_kernel(float* dataTensor, float* du, float* dv, float* dataWeight, int height,
                       int width, int pitch);
void GradientFactor_kernel(float* gradTensor, float* du, float* dv, float* gradWeight, int height,
                           int width, int pitch, float gamma);

// The per-pixel forms of the kernels above, one thread's work each, for tests of the row
// paths (same configuration, same values, bit for bit).
namespace perPixel {
void makeST_kernel(float* dataTensor, float* Ix, float* Iy, float* Iz, float* mask, int height,
                   int width, int pitch);
void makeST2_kernel(float* gradTensor, float* Ixx, float* Ixy, float* Iyy, float* Izx, float* Izy,
                    float* mask, int height, int width, int pitch);
void DataFactor_kernel(float* dataTensor, float* du, float* dv, float* dataWeight, int height,
                       int width, int pitch);
void GradientFactor_kernel(float* gradTensor, float* du, float* dv, float* gradWeight, int height,
                           int width, int pitch, float gamma);
}  // namespace perPixel

// ---- Smoothness diffusivities -------------------------------------------------------------

// diffX(x, y) = 1 / sqrt(|grad(u + du)|^2 + |grad(v + dv)|^2 + 1e-6) on the link between
// (x, y) and (x + 1, y); diffY likewise towards (x, y + 1). The last column of diffX and the
// last row of diffY hold 1000 and are never read; the pitch columns hold 0.
void gDiffusivity(float* u, float* v, float* du, float* dv, float* diffX, float* diffY, int height,
                  int width, int pitch);
// The same values through the plain sequence of filter passes and element-wise kernels; the
// reference that the fused sweep of gDiffusivity is tested against.
void gDiffusivityPasses(float* u, float* v, float* du, float* dv, float* diffX, float* diffY,
                        int height, int width, int pitch);

// diffX(x, y) += (W(x+1, y) - W(x, y))^2 + (0.5 (T(x, y) + T(x+1, y)))^2 for x < width - 1,
// with T = dW/dy.
void gradientX_kernel(float* diffX, float* T, float* W, int height, int width, int pitch);
// diffY(x, y) += (0.5 (T(x, y) + T(x, y+1)))^2 + (W(x, y+1) - W(x, y))^2 for y < height - 1,
// with T = dW/dx.
void gradientY_kernel(float* diffY, float* T, float* W, int height, int width, int pitch);

// The rows of diffX and diffY with the values of gDiffusivity, on the calling thread, one row
// after another: a row that follows the previous one reuses the rows of W = flow + increment
// and their differences along x that the previous one formed. Holds the thread's diffusivity
// scratch rows: one sweep per thread at a time.
class DiffusivitySweep {
 public:
  DiffusivitySweep(const float* u, const float* v, const float* du, const float* dv, int height,
                   int width, int pitch);
  // Writes row y (width values each, no pitch columns) to outX and outY.
  void row(int y, float* outX, float* outY);

 private:
  struct Component {
    const float *base, *increment;
    float *above, *here, *below;  // W on rows y - 1, y, y + 1 (clamped)
    float *alongX, *alongXBelow;  // central differences along x of here and below
  };
  int height_, width_, pitch_;
  int next_ = -1;  // the row that follows the last one written
  float* alongY_;
  Component components_[2];
};

// Writes rows [y0, y1) of diffX and diffY with the values of gDiffusivity (pitch columns 0),
// on the calling thread: the fused sweep that gDiffusivity runs band by band.
void diffusivityRows(const float* u, const float* v, const float* du, const float* dv, float* diffX,
                     float* diffY, int height, int width, int pitch, int y0, int y1);

// ---- Checks -------------------------------------------------------------------------------
// Host arrays are packed (pitch = width). Device failures end the process.
//
// Uploads first, warped (channels planes each) and mask, runs MakeST on cleared tensors and
// downloads both tensors (six planes each) into dataTensor and gradTensor. Compares plane J33
// of the dataTensor with plane J33 of `reference` (a six-plane tensor) over columns and rows
// 5 .. size - 6 and prints "%d %d : %f %f \n" (column, row, computed, reference) where the
// absolute difference and the difference relative to the computed value both exceed 0.005.
void MakeST_check(float* first, float* warped, float* mask, float* dataTensor, float* gradTensor,
                  int height, int width, int channels, float* reference);

// Uploads both tensors and du, dv, runs DataFactor_kernel and GradientFactor_kernel (gamma),
// scales the results by dataScale and gradScale and downloads them into dataWeight and
// gradWeight. Prints "%d %d : %f %f : %f %f \n" (column, row, computed and reference data
// weight, computed and reference gradient weight) at every pixel where either absolute
// difference exceeds 0.01.
void DataGrad_check(float* dataTensor, float* gradTensor, float* du, float* dv, float* dataWeight,
                    float* gradWeight, int height, int width, float gamma, float dataScale,
                    float gradScale, float* dataReference, float* gradReference);

// Uploads u, v, du, dv, runs gDiffusivity and downloads diffX and diffY. Over columns and rows
// 5 .. size - 6 prints "%d %d : %f %f : %f %f \n" (column, row, computed and reference diffX,
// computed and reference diffY) where either absolute difference exceeds 0.005.
void diffusivity_check(float* u, float* v, float* du, float* dv, float* diffX, float* diffY,
                       int height, int width, float* referenceX, float* referenceY);
