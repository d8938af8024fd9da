// The energy of a flow field: robust data, gradient and smoothness terms summed over the image.
#include "gpu/OpticalFlowGPU_objective.h"

#include <cstddef>

#include "device/device.h"
#include "gpu/Filters.h"
#include "gpu/OpticalFlowGPU_conventions.h"
#include "gpu/OpticalFlowGPU_diagnostics.h"
#include "gpu/OpticalFlowGPU_warp.h"

using namespace trl::device;

namespace {

float* allocFloats(size_t count) {
  void* p = nullptr;
  CUDA_SAFE_CALL(cudaMalloc(&p, count * sizeof(float)));
  return static_cast<float*>(p);
}

// out = out * out over rows x width.
void square(float* a, int rows, int width, int pitch) {
  cudaConfigureCall(pixelGrid(width, rows), pixelBlock());
  Mult_kernel(a, a, a, rows, width, pitch);
}

void add(float* a, float* b, int rows, int width, int pitch) {
  cudaConfigureCall(pixelGrid(width, rows), pixelBlock());
  Add_kernel(a, b, rows, width, pitch);
}

// sum of sqrt(a + 1e-6) over rows x width; a is overwritten.
float robustSum(float* a, int rows, int width, int pitch) {
  cudaConfigureCall(pixelGrid(width, rows), pixelBlock());
  Psi_kernel(a, rows, width, pitch);
  return findSum(a, rows, width, pitch);
}

}  // namespace

float gObjectiveValue(float* image1, float* image2, float* u, float* v, int height, int width,
                      int pitch, float gradientWeight, float, float smoothnessWeight) {
  constexpr int kChannels = 3;
  float taps[3] = {-0.5f, 0.0f, 0.5f};
  const size_t N = size_t(pitch) * size_t(height);
  const int rows = kChannels * height;
  float* d = allocFloats(kChannels * N);
  float* mask = allocFloats(N);
  float* dx = allocFloats(kChannels * N);
  float* dy = allocFloats(kChannels * N);

  // d = image 2 warped by (u, v) - image 1
  gWarpMotion(d, u, v, image2, image1, kChannels, mask, height, width, pitch);
  cudaConfigureCall(pixelGrid(width, rows), pixelBlock());
  Diff_kernel(d, d, image1, rows, width, pitch);

  // Gradient term: the three planes filtered as one tall image.
  gConvolveX(dx, d, rows, width, pitch, taps, 3);
  gConvolveY(dy, d, rows, width, pitch, taps, 3);
  square(dx, rows, width, pitch);
  square(dy, rows, width, pitch);
  add(dx, dy, rows, width, pitch);
  float energy = gradientWeight * robustSum(dx, rows, width, pitch);

  // Brightness term.
  square(d, rows, width, pitch);
  energy = energy + robustSum(d, rows, width, pitch);

  // Smoothness term: |grad u|^2 + |grad v|^2 in the first plane of dx.
  float* ux = dx;
  float* uy = dx + N;
  float* vx = dx + 2 * N;
  float* vy = dy;
  gConvolveX(ux, u, height, width, pitch, taps, 3);
  gConvolveY(uy, u, height, width, pitch, taps, 3);
  gConvolveX(vx, v, height, width, pitch, taps, 3);
  gConvolveY(vy, v, height, width, pitch, taps, 3);
  for (float* g : {ux, uy, vx, vy}) square(g, height, width, pitch);
  for (float* g : {uy, vx, vy}) add(ux, g, height, width, pitch);
  energy = energy + smoothnessWeight * robustSum(ux, height, width, pitch);

  for (float* b : {d, mask, dx, dy}) CUDA_SAFE_CALL(cudaFree(b));
  return energy / float(width * height);
}
