// The per-pixel linear system of one fixed-point iteration: its twelve-plane coefficient
// layout and two-plane right-hand side (the contract every solver reads), the match-term
// weights, the assembly kernels and their host-side check.
#pragma once

#include <cmath>
#include <cstddef>

#include "device/hd.h"

// ---- System layout ------------------------------------------------------------------------
// For pixel i = y * pitch + x, with the planes of a record at stride P = pitch * height:
//   u-equation: A00 du(i) + A01 dv(i) + sum_n An du(n) = b0
//   v-equation: A10 du(i) + A11 dv(i) + sum_n An dv(n) = b1
// n runs over the neighbours inside the image; one coefficient An serves both equations.
//
// matrix, 12 planes:
inline constexpr int kMatrixA00 = 0;  // coefficient of du(i) in the u-equation
inline constexpr int kMatrixA01 = 1;  // coefficient of dv(i) in the u-equation
inline constexpr int kMatrixA10 = 2;  // coefficient of du(i) in the v-equation; equals plane 1
inline constexpr int kMatrixA11 = 3;  // coefficient of dv(i) in the v-equation
// Neighbour coefficients, -alpha * (link diffusivity), 0 where the neighbour lies outside the
// image. Each even plane has an odd twin for the v-equation (same value); the device assembly
// writes only the even planes and every solver reads only those. The host assembly fills the
// twins as well.
inline constexpr int kMatrixUp = 4;       // (x, y - 1); 0 in row 0
inline constexpr int kMatrixUpV = 5;      // twin of plane 4, not written by the device assembly
inline constexpr int kMatrixLeft = 6;     // (x - 1, y); 0 in column 0
inline constexpr int kMatrixLeftV = 7;    // twin of plane 6
inline constexpr int kMatrixRight = 8;    // (x + 1, y); 0 in column width - 1
inline constexpr int kMatrixRightV = 9;   // twin of plane 8
inline constexpr int kMatrixDown = 10;    // (x, y + 1); 0 in row height - 1
inline constexpr int kMatrixDownV = 11;   // twin of plane 10
inline constexpr int kMatrixPlanes = 12;  // planes allocated for a matrix record
// rhs, 2 planes:
inline constexpr int kRhsU = 0;  // b0
inline constexpr int kRhsV = 1;  // b1
inline constexpr int kRhsPlanes = 2;

// Plane k of a record whose planes are height rows of pitch floats each.
inline float* systemPlane(float* record, int k, int pitch, int height) {
  return record + size_t(k) * size_t(pitch) * size_t(height);
}

// ---- Per-pixel maths shared by the kernels and the fused sweep ----------------------------
// Match-term sums of pixel i over `layers` match layers (planes at stride P): for a weight
// c > 0, w = c*beta / sqrt(d^2 + 1e-6) with d^2 = (u + du - mU)^2 + (v + dv - mV)^2 in single
// precision, c*beta in single, root and division in double; sum += w and the right-hand
// sides gain (u - mU) w, (v - mV) w by fused multiply-adds.
struct MatchSums {
  float sum = 0.0f, rhsU = 0.0f, rhsV = 0.0f;
};
TRELL_HD inline MatchSums matchPixel(float u, float v, float du, float dv, const float* matchU,
                                     const float* matchV, const float* matchWeight, size_t P, int i,
                                     int layers, float beta) {
  MatchSums m;
  for (int k = 0; k < layers; ++k) {
    const size_t j = size_t(k) * P + size_t(i);
    const float c = matchWeight[j];
    if (!(c > 0.0f)) continue;  // no match, or a NaN weight
    const float ex = (u + du) - matchU[j];
    const float ey = (v + dv) - matchV[j];
    const float d2 = ex * ex + ey * ey;
    const float w = float(double(c * beta) / std::sqrt(double(d2) + 1e-6));
    m.sum = m.sum + w;
    m.rhsU = std::fma(u - matchU[j], w, m.rhsU);
    m.rhsV = std::fma(v - matchV[j], w, m.rhsV);
  }
  return m;
}

// The frozen per-pixel weights the assembly of pixel i reads.
struct PixelWeights {
  float data, grad, matchSum, matchRhsU, matchRhsV;
};

// Writes the system of pixel i = y * pitch + x: the data and match terms, then the smoothness
// links up, left, right, down that exist (the flags), with s = d * alpha (kScaled) or s = d.
// Link diffusivities come from the rows of diffX at y and of diffY at y - 1 (`diffYAbove`) and
// y, so that a sweep may hand in rows it keeps elsewhere; a missing link reads nothing.
// Always inlined: the row loops vectorise only with the call gone.
template <bool kScaled>
[[gnu::always_inline]] TRELL_HD inline void assembleLinks(
    float* matrix, float* rhs, size_t P, int x, int i, int pitch, const PixelWeights& pw,
    const float* dataTensor, const float* gradTensor, const float* u, const float* v,
    const float* diffXRow, const float* diffYAbove, const float* diffYRow, float alpha, bool up,
    bool left, bool right, bool down) {
  const float dw = pw.data, gw = pw.grad;
  float a00 = pw.matchSum + (dw * dataTensor[i] + gw * gradTensor[i]);
  float a11 = pw.matchSum + (dw * dataTensor[P + i] + gw * gradTensor[P + i]);
  const float a01 = dw * dataTensor[3 * P + i] + gw * gradTensor[3 * P + i];
  float b0 = -dw * dataTensor[4 * P + i] - gw * gradTensor[4 * P + i] - pw.matchRhsU;
  float b1 = -dw * dataTensor[5 * P + i] - gw * gradTensor[5 * P + i] - pw.matchRhsV;
  const float ui = u[i], vi = v[i];
  // b += s (flow(n) - flow(i)), diagonal += s; the neighbour's coefficient is -s.
  auto link = [&](float d, int n) {
    const float s = kScaled ? d * alpha : d;
    b0 = b0 + s * (u[n] - ui);
    b1 = b1 + s * (v[n] - vi);
    a00 = a00 + s;
    a11 = a11 + s;
    return -s;
  };
  const float cUp = up ? link(diffYAbove[x], i - pitch) : 0.0f;
  const float cLeft = left ? link(diffXRow[x - 1], i - 1) : 0.0f;
  const float cRight = right ? link(diffXRow[x], i + 1) : 0.0f;
  const float cDown = down ? link(diffYRow[x], i + pitch) : 0.0f;
  matrix[size_t(kMatrixA00) * P + i] = a00;
  matrix[size_t(kMatrixA01) * P + i] = a01;
  matrix[size_t(kMatrixA10) * P + i] = a01;
  matrix[size_t(kMatrixA11) * P + i] = a11;
  matrix[size_t(kMatrixUp) * P + i] = cUp;
  matrix[size_t(kMatrixLeft) * P + i] = cLeft;
  matrix[size_t(kMatrixRight) * P + i] = cRight;
  matrix[size_t(kMatrixDown) * P + i] = cDown;
  rhs[size_t(kRhsU) * P + i] = b0;
  rhs[size_t(kRhsV) * P + i] = b1;
}

// The same for pixel (x, y) of a height x width image, the links decided by its position.
template <bool kScaled>
TRELL_HD inline void assemblePixel(float* matrix, float* rhs, size_t P, int x, int y, int i,
                                   int height, int width, int pitch, const PixelWeights& pw,
                                   const float* dataTensor, const float* gradTensor, const float* u,
                                   const float* v, const float* diffXRow, const float* diffYAbove,
                                   const float* diffYRow, float alpha) {
  assembleLinks<kScaled>(matrix, rhs, P, x, i, pitch, pw, dataTensor, gradTensor, u, v, diffXRow,
                         diffYAbove, diffYRow, alpha, y > 0, x > 0, x < width - 1, y < height - 1);
}

// ---- Row paths of the CPU backend ----------------------------------------------------------
// The values of matchPixel and assemblePixel a row at a time, in loops the compiler vectorises.

// Match sums of the n pixels of one row; pointers at the row's first pixel, layers at stride P.
void matchFactorRow(const float* u, const float* v, const float* du, const float* dv,
                    const float* matchU, const float* matchV, const float* matchWeight, size_t P,
                    int layers, float beta, float* matchSum, float* matchRhsU, float* matchRhsV,
                    int n);

// The planes of one system assembly (plane bases).
struct AssemblyPlanes {
  float* matrix;
  float* rhs;
  const float *dataWeight, *gradWeight, *matchSum, *matchRhsU, *matchRhsV;
  const float *dataTensor, *gradTensor, *u, *v, *diffX, *diffY;
};

// Assembles the first n pixels of row y; diffYAbove is row y - 1 of diffY (read for y > 0).
void assembleRow(const AssemblyPlanes& planes, bool scaled, float alpha, int y, int height,
                 int width, int pitch, int n, const float* diffYAbove);

// ---- Kernels ------------------------------------------------------------------------------
// Match-term weights: for each layer k (planes at stride P) whose matchWeight c > 0 (NaN and
// non-positive weights add nothing), w = c*beta / sqrt((u+du-matchU)^2 + (v+dv-matchV)^2 +
// 1e-6); matchSum = sum w, matchRhsU = sum (u - matchU) w, matchRhsV = sum (v - matchV) w.
// All three planes are written at every pixel, 0 where no layer has a match.
void MatchFactor_kernel(float* u, float* v, float* du, float* dv, float* matchU, float* matchV,
                        float* matchWeight, float* matchSum, float* matchRhsU, float* matchRhsV,
                        int layers, int height, int width, int pitch, float beta);

// Writes matrix planes 0, 1, 2, 3, 4, 6, 8, 10 and both rhs planes from the frozen weights:
// the data terms (dataWeight * J + gradWeight * J'), the match term and the smoothness
// five-point stencil with link diffusivities scaled by alpha. gamma is not read: it is
// already inside gradWeight.
void MakeMatrix_kernel(float* matrix, float* rhs, float* dataWeight, float* gradWeight,
                       float* matchSum, float* dataTensor, float* gradTensor, float* matchRhsU,
                       float* matchRhsV, float* u, float* v, float* diffX, float* diffY, int height,
                       int width, int pitch, float gamma, float alpha);

// As MakeMatrix_kernel, but the link diffusivities are used unscaled (alpha is not read), for
// callers whose diffusivities already contain alpha.
void MakeMatrix_dummy_kernel(float* matrix, float* rhs, float* dataWeight, float* gradWeight,
                             float* matchSum, float* dataTensor, float* gradTensor,
                             float* matchRhsU, float* matchRhsV, float* u, float* v, float* diffX,
                             float* diffY, int height, int width, int pitch, float gamma,
                             float alpha);

// The per-pixel forms of the kernels above, one thread's work each, for tests of the row paths
// (same configuration, same values, bit for bit).
namespace perPixel {
void MatchFactor_kernel(float* u, float* v, float* du, float* dv, float* matchU, float* matchV,
                        float* matchWeight, float* matchSum, float* matchRhsU, float* matchRhsV,
                        int layers, int height, int width, int pitch, float beta);
void MakeMatrix_kernel(float* matrix, float* rhs, float* dataWeight, float* gradWeight,
                       float* matchSum, float* dataTensor, float* gradTensor, float* matchRhsU,
                       float* matchRhsV, float* u, float* v, float* diffX, float* diffY, int height,
                       int width, int pitch, float gamma, float alpha);
void MakeMatrix_dummy_kernel(float* matrix, float* rhs, float* dataWeight, float* gradWeight,
                             float* matchSum, float* dataTensor, float* gradTensor,
                             float* matchRhsU, float* matchRhsV, float* u, float* v, float* diffX,
                             float* diffY, int height, int width, int pitch, float gamma,
                             float alpha);
}  // namespace perPixel

// ---- Fused sweep --------------------------------------------------------------------------
// One fixed-point iteration's system in a single sweep over the image: the values that
// gDiffusivity, DataFactor_kernel, GradientFactor_kernel (gamma), MatchFactor_kernel (layers,
// beta) and MakeMatrix_kernel (alpha) give when run in that order, written to the same planes
// (diffX, diffY, dataWeight, gradWeight, matchSum, matchRhsU, matchRhsV, matrix, rhs), bit for
// bit. It reads each input plane once instead of once per kernel.
void gAssembleSystem(float* u, float* v, float* du, float* dv, float* matchU, float* matchV,
                     float* matchWeight, int layers, float* dataTensor, float* gradTensor,
                     float* dataWeight, float* gradWeight, float* matchSum, float* matchRhsU,
                     float* matchRhsV, float* diffX, float* diffY, float* matrix, float* rhs,
                     int height, int width, int pitch, float alpha, float beta, float gamma);

// ---- Check --------------------------------------------------------------------------------
// Takes the thirteen planes of MakeMatrix_kernel as packed host arrays (pitch = width; the
// tensors six planes each), uploads the inputs into pitched device planes, runs
// MakeMatrix_dummy_kernel on a cleared device record and downloads the system into matrix (all
// 12 planes, the unwritten odd twins as 0) and rhs (2 planes). For pixels with column and row in 5
// .. size - 6 it prints "%d %d : %f %f \n" (column, row, computed, reference) for each of the
// planes 0, 1, 2, 3, 4, 6, 8, 10 whose difference from `reference` (same layout as matrix),
// relative to the computed value, exceeds 0.001. `unused` is not read. Device failures end the
// process.
void CreateMatrix_check(float* matrix, float* rhs, float* dataWeight, float* gradWeight,
                        float* matchSum, float* dataTensor, float* gradTensor, float* matchRhsU,
                        float* matchRhsV, float* u, float* v, float* diffX, float* diffY,
                        int height, int width, float gamma, float alpha, float* reference,
                        float* unused);
