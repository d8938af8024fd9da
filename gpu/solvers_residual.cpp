// Residual diagnostics of the solver unit and the host Gauss-Seidel sweeps that print them.
#include <cstddef>
#include <cstdio>
#include <vector>

#include "device/device.h"
#include "gpu/OpticalFlowGPU_conventions.h"
#include "gpu/solvers.h"

using namespace trl::device;

// Measures how far a flow field is from solving the linear system, and relaxes it on the host.
// GaussSeidel updates du and dv in place and prints computeResidual once before the first sweep
// and again after each one. computeResidual copies the packed host planes into pitched device
// buffers for gComputeResidual, which runs the stencil kernel and adds up the squares on the host,
// so the result is a squared norm with no root taken.
float gComputeResidual(float* matrix, float* rhs, float* du, float* dv, float* r, int height,
                       int width, int pitch) {
  cudaConfigureCall(pixelGrid(width, height), pixelBlock());
  computeResidual_kernel(matrix, rhs, du, dv, height, width, pitch, r);
  CUT_CHECK_ERROR("Residual");
  const size_t rowBytes = size_t(width) * sizeof(float);
  // Packed without row padding, so the pitch columns the kernel skips stay out of the sum. The
  // second plane of r starts right after the first, so one copy of 2 * height rows fetches both.
  std::vector<float> host(2 * size_t(width) * size_t(height));
  CUDA_SAFE_CALL(cudaMemcpy2D(host.data(), rowBytes, r, size_t(pitch) * sizeof(float), rowBytes,
                              2 * size_t(height), cudaMemcpyDeviceToHost));
  float sum = 0.0f;
  for (float v : host) sum = sum + v * v;
  return sum;
}

float computeResidual(float* matrix, float* rhs, float* du, float* dv, int height, int width) {
  const size_t rowBytes = size_t(width) * sizeof(float);
  const size_t rows = size_t(height);
  size_t pitchBytes = 0;
  float *dDu = nullptr, *dDv = nullptr, *dRhs = nullptr, *dMatrix = nullptr, *dR = nullptr;
  // This pitch also sizes the other buffers, because the kernel takes a single pitch for all
  // planes.
  CUDA_SAFE_CALL(cudaMallocPitch(reinterpret_cast<void**>(&dDu), &pitchBytes, rowBytes, rows));
  const size_t planeBytes = pitchBytes * rows;
  CUDA_SAFE_CALL(cudaMalloc(reinterpret_cast<void**>(&dDv), planeBytes));
  CUDA_SAFE_CALL(cudaMalloc(reinterpret_cast<void**>(&dRhs), 2 * planeBytes));
  CUDA_SAFE_CALL(cudaMalloc(reinterpret_cast<void**>(&dMatrix), 12 * planeBytes));
  CUDA_SAFE_CALL(cudaMalloc(reinterpret_cast<void**>(&dR), 2 * planeBytes));
  CUDA_SAFE_CALL(
      cudaMemcpy2D(dDu, pitchBytes, du, rowBytes, rowBytes, rows, cudaMemcpyHostToDevice));
  CUDA_SAFE_CALL(
      cudaMemcpy2D(dDv, pitchBytes, dv, rowBytes, rowBytes, rows, cudaMemcpyHostToDevice));
  CUDA_SAFE_CALL(
      cudaMemcpy2D(dRhs, pitchBytes, rhs, rowBytes, rowBytes, 2 * rows, cudaMemcpyHostToDevice));
  CUDA_SAFE_CALL(cudaMemcpy2D(dMatrix, pitchBytes, matrix, rowBytes, rowBytes, 12 * rows,
                              cudaMemcpyHostToDevice));
  // The kernel indexes in floats, so a pitch of 512 bytes is passed as 128.
  const float residual =
      gComputeResidual(dMatrix, dRhs, dDu, dDv, dR, height, width, int(pitchBytes / sizeof(float)));
  for (float* v : {dDu, dDv, dRhs, dMatrix, dR}) CUDA_SAFE_CALL(cudaFree(v));
  return residual;
}

void GaussSeidel(float* matrix, float* rhs, float* du, float* dv, int height, int width,
                 float omega, int iterations) {
  const size_t P = size_t(width) * size_t(height);
  const float* a00 = matrix;
  // Plane 1 couples du and dv in both updates, while the residual kernel reads plane 2 for the
  // first row; the two agree only if these planes are equal.
  const float* a01 = matrix + P;
  const float* a11 = matrix + 3 * P;
  const float* kUp = matrix + 4 * P;
  const float* kLeft = matrix + 6 * P;
  const float* kRight = matrix + 8 * P;
  const float* kDown = matrix + 10 * P;
  std::printf("%d %f\n", 0, computeResidual(matrix, rhs, du, dv, height, width));
  for (int sweep = 1; sweep <= iterations; ++sweep) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const size_t i = size_t(y) * size_t(width) + size_t(x);
        // Sum of the present neighbours' coefficient times their latest value.
        auto neighbours = [&](const float* f, float t) {
          // Up and left already hold this sweep's values, right and down still the previous ones.
          if (y >= 1) t = t - kUp[i] * f[i - size_t(width)];
          if (x >= 1) t = t - kLeft[i] * f[i - 1];
          if (x < width - 1) t = t - kRight[i] * f[i + 1];
          if (y < height - 1) t = t - kDown[i] * f[i + size_t(width)];
          return t;
        };
        // du = (1 - omega) du + omega (b0 - sum_n An du(n) - A01 dv) / A00
        const float tu = neighbours(du, rhs[i]) - a01[i] * dv[i];
        // With omega = 1.5, du = 2, tu = 6 and a00 = 2 this gives -1 + 4.5 = 3.5; omega = 1 drops
        // the old value. The diagonal must be nonzero.
        du[i] = (1.0f - omega) * du[i] + omega * tu / a00[i];
        // dv likewise, with the new du
        const float tv = neighbours(dv, rhs[P + i]) - a01[i] * du[i];
        dv[i] = (1.0f - omega) * dv[i] + omega * tv / a11[i];
      }
    }
    std::printf("%d %f\n", sweep, computeResidual(matrix, rhs, du, dv, height, width));
  }
}
