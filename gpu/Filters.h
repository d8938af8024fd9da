// Convolution of single-channel float planes on the device: the Gaussian and
// Gaussian-derivative tap makers, the constant tap table devfilt, row, column and 2-D filters
// on the small (tile) and texture paths, and host-to-host entries with plain C symbols.
#pragma once

#include "device/symbol.h"

// Constant tap table shared by every filter kernel: 4096 floats (16384 bytes). Each filter
// call uploads its taps to offset 0 with cudaMemcpyToSymbol before it launches. Each host
// thread has its own table, as each drives its own stream of launches, so that two flow
// computations side by side never overwrite each other's taps; a kernel reads the table of
// the thread that launched it, through a pointer taken at launch.
inline constexpr int kFilterTableSize = 4096;
extern thread_local trl::device::ConstantTable<float, kFilterTableSize> devfilt;

// Tap makers. tapCount = trunc(6 * sigma), made odd by adding one; it is stored before the
// array is allocated. The caller releases the array with delete[]. Tap k weighs the sample at
// offset k - tapCount / 2 (correlation order).
// Gaussian taps summing to one.
float* GaussianFilterCreate(float sigma, int& tapCount);
// First-derivative taps (i - c) * exp(-(i - c)^2 / (2 sigma^2)), scaled so that their
// absolute values sum to one: a positive response to intensity rising toward larger x or y.
float* GaussianDerivativeFilterCreate(float sigma, int& tapCount);

// Device-pointer entries (out and in are pitched device planes, taps a host array).
// Row and column filters, replicating the border (clamp to edge). The small path serves
// tapCount <= 7 with out != in, the texture path everything else; both give the same values.
void gConvolveX(float* out, float* in, int height, int width, int pitch, float* taps, int tapCount);
void gConvolveY(float* out, float* in, int height, int width, int pitch, float* taps, int tapCount);
// Row filter, always on the small path; out must differ from in.
void smallconvx(float* out, float* in, int height, int width, int pitch, float* taps, int tapCount);
// Full 2-D filter of rows x cols row-major taps with mirrored borders (the edge sample is not
// repeated: column -1 reads column 1). out must differ from in.
void gConvolve(float* out, float* in, int height, int width, int pitch, float* taps, int rows,
               int cols);
// Separable Gaussian (row pass, then column pass); in place allowed.
void gGaussianFilter(float* out, float* in, int height, int width, int pitch, float sigma);
// Gaussian-derivative filter on packed planes along x (direction 'x') or y (anything else).
void gGaussianDerivativeFilter(float* out, float* in, int height, int width, float sigma,
                               char direction);

// Kernels (block 16 x 16, grid ceil(width/16) x ceil(height/16); the caller configures the
// launch right before the call). The small kernels read the taps from devfilt and need the
// dynamic shared memory of their tile in the configuration:
//   convolveXsmall_kernel  (2 * (tapCount / 2) + 16) * 16 * 4 bytes
//   convolveYsmall_kernel  the same
//   convolveXYsmall_kernel 4 * (16 + 2 * (cols / 2)) * (16 + 2 * (rows / 2)) bytes
void convolveXsmall_kernel(float* out, float* in, int height, int width, int pitch, int tapCount);
void convolveYsmall_kernel(float* out, float* in, int height, int width, int pitch, int tapCount);
void convolveXYsmall_kernel(float* out, float* in, int height, int width, int pitch, int rows,
                            int cols);
// Separable filter on tex_im fetches at texel centres, along rows for direction 'h' and along
// columns otherwise; the first form writes a packed plane, the second a pitched one.
void Convolve2dSep_kernel(float* out, int height, int width, int tapCount, char direction);
void Convolve2dSep_kernel(float* out, int height, int width, int pitch, int tapCount,
                          char direction);
// Full 2-D filter on tex_im fetches; writes a packed plane.
void Convolve2d_kernel(float* out, int height, int width, int rows, int cols);
// out(x, y) = the tex_im fetch at (x / scale + 0.5, y / scale + 0.5); the integers are unused.
void interpolateWithFilter_kernel(float* out, int height, int width, int pitch, int, int, int,
                                  float scale);
// Mean of the samples inside the image within the tapCount x tapCount window around each pixel.
void boxFilter_kernel(float* out, float* in, int height, int width, int pitch, int tapCount);

// Host-to-host entries on packed host images (height rows of width floats), exported under
// plain symbol names. The two unnamed integers are not used.
extern "C" {
// cols = 1: the rows taps as a row filter, then as a column filter; otherwise the full
// rows x cols filter. Borders replicate the edge.
void Convolve2d(float* out, int height, int width, float* in, int, int, float* taps, int rows,
                int cols);
void GaussianFilter(float* out, int height, int width, float* in, int, int, float sigma);
// Derivative taps along x (direction 'x') or y (anything else).
void GaussianDerivativeFilter(float* out, int height, int width, float* in, int, int, float sigma,
                              char direction);
}
