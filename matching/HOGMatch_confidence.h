// Per-pixel measures that gate the descriptor matching: the confidence map (gradient
// magnitude times the smaller eigenvalue of the smoothed structure tensor), the descriptor
// energy (sum of the bins), the sum of a plane, and a host box mean of a device plane.
#pragma once

#include "device/hd.h"

// Device pointers: writes `conf` (same pitch as `image`) for x < width, y < height from the
// `channels` planes of `image`.
void gComputeConfidence(float* image, float* conf, int height, int width, int pitch, int channels);

// Host arrays, packed; the second argument is not read.
void computeConfidenceGPU(float* image, float* ignored, float* conf, int height, int width,
                          int channels);

// Per pixel, over the channels in order: Jxx = sum dx^2, Jxy = sum dx * dy, Jyy = sum dy^2
// (fused multiply-add chains from 0) and mag = sqrt(Jxx + Jyy). dX and dY hold `channels`
// planes at stride pitch * height.
void sqrAddMag_kernel(float* dX, float* dY, float* Jxx, float* Jxy, float* Jyy, float* mag,
                      int height, int width, int pitch, int channels);

// conf = mag * (smaller eigenvalue of ((Jxx, Jxy), (Jxy, Jyy))).
void computeConfidence_kernel(float* Jxx, float* Jxy, float* Jyy, float* mag, float* conf,
                              int height, int width, int pitch);

// energy = sum over the nbins planes of `hog`, in bin order.
void computeEnergy_kernel(float* hog, float* energy, int height, int width, int pitch, int nbins);

// Host arrays, packed: energy of a host descriptor field of nbins * height rows.
void computeEnergy(float* hog, float* energy, int height, int width, int nbins);

// One block of 256 threads per row r with 1024 bytes of dynamic shared memory: rowSums[r] is
// the sum of row r, formed as 256 strided partial sums combined by a tree reduction.
void compute2DSum_kernel(float* plane, float* rowSums, int height, int width, int pitch);

// Sum of all pixels of a device plane: row sums on the device, added on the host in row order.
float gCompute2DSum(float* plane, int height, int width, int pitch);

// Sum of all pixels of a packed host plane.
float compute2DSum(float* plane, int height, int width);

// Copies `count` device floats to the host and adds them in order, in float, from 0.
float compute2DSum_step2(float* rowSums, int count);

// Box mean of the device plane `in` computed on the host, written into the device plane
// `out`: over the (2r + 1) x (2r + 1) window, r = size / 2, of the samples inside the image.
void boxFilterCPU(float* out, float* in, int height, int width, int pitch, int size);

namespace trl::matching {

// Per-pixel work of computeEnergy_kernel: the sum of the pixel's nbins bins, in bin order.
TRELL_HD inline void energyPixel(int x, int y, const float* hog, float* energy, int height,
                                 int width, int pitch, int nbins) {
  if (x >= width || y >= height) return;
  const int i = y * pitch + x;
  const int plane = pitch * height;
  float e = 0.0f;
  for (int b = 0; b < nbins; ++b) e += hog[b * plane + i];
  energy[i] = e;
}

// gComputeConfidence as the plain sequence of launches (derivative passes, tensor sums,
// Gaussian passes, eigenvalue); gComputeConfidence computes the same values in one sweep.
void gComputeConfidenceReference(float* image, float* conf, int height, int width, int pitch,
                                 int channels);

}  // namespace trl::matching
