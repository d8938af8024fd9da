// Per-pixel inputs of the fixed-point system: the brightness- and gradient-constancy motion
// tensors, the robust weights of the two data terms, the smoothness diffusivities on the links
// between pixels, and host-side checks of each against reference planes.
#pragma once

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

// ---- Motion tensors -----------------------------------------------------------------------
// Adds the brightness (dataTensor) and gradient-constancy (gradTensor) tensors of every
// channel of `first` and `warped` (channels planes at stride P) into the two six-plane
// records; the caller clears them first. Spatial derivatives come from `first` alone, the
// warped image enters through Iz = warped - first. Temporary planes are allocated per call;
// allocation failures end the process.
void MakeST(float* first, float* warped, float* dataTensor, float* gradTensor, float* mask,
            int height, int width, int pitch, int channels);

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
