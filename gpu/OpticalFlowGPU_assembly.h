// The per-pixel linear system of one fixed-point iteration: its twelve-plane coefficient
// layout and two-plane right-hand side (the contract every solver reads), the match-term
// weights, the assembly kernels and their host-side check.
#pragma once

#include <cstddef>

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
