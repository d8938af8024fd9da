// The preconditioned conjugate-gradient drivers: gPCG on device planes, its one-kernel-per-step
// reference sequence, and the host-array entry PCG.
#include <cmath>
#include <cstddef>
#include <cstdio>

#include "device/device.h"
#include "gpu/OpticalFlowGPU_conventions.h"
#include "gpu/solvers.h"

using namespace trl::device;

namespace {

// Two 18 x 18 float tiles of a stencil kernel on a GPU.
constexpr size_t kStencilSharedBytes = 2 * 18 * 18 * sizeof(float);

// Whether every buffer the solve touches lies in device memory: the scratch vectors, x, the
// right-hand side and the matrix planes up to plane 10.
bool solveBuffersValid(const float* matrix, const float* rhs, const float* du, const float* dv,
                       size_t P, const CGtmp& cg) {
  const size_t bytes = P * sizeof(float);
  for (const float* v : {cg.residual, cg.precond, cg.searchDir, cg.product})
    if (!isDeviceRange(v, 2 * bytes)) return false;
  return isDeviceRange(du, bytes) && isDeviceRange(dv, bytes) && isDeviceRange(rhs, 2 * bytes) &&
         isDeviceRange(matrix, 11 * bytes);
}

}  // namespace

namespace trl::solvers {

void kernelPCG(float* matrix, float* rhs, float* du, float* dv, int height, int width, int pitch,
               int iterations, CGtmp cg) {
  const size_t P = size_t(pitch) * size_t(height);
  const int n = int(2 * P);
  const size_t bytes = 2 * P * sizeof(float);
  float* r = cg.residual;
  float* z = cg.precond;
  float* p = cg.searchDir;
  float* q = cg.product;
  for (float* v : {r, z, p, q}) cudaMemset(v, 0, bytes);
  const dim3 grid = pixelGrid(width, height), block = pixelBlock();
  const dim3 vectorGrid(grid.x, 2 * grid.y);
  const int rows = 2 * height;

  // r = rhs - A x
  cudaConfigureCall(grid, block, kStencilSharedBytes);
  computeResidual_opt_kernel(matrix, rhs, du, dv, height, width, pitch, r);
  // z = M^-1 r
  cudaConfigureCall(grid, block);
  applyBlockJacobiPreconditioner_kernel(matrix, r, z, height, width, pitch);
  // p = z
  cudaMemcpy(p, z, bytes, cudaMemcpyDeviceToDevice);
  for (int it = 0; it < iterations; ++it) {
    // q = A p
    cudaConfigureCall(grid, block, kStencilSharedBytes);
    mvm_opt_kernel(matrix, p, p + P, height, width, pitch, q);
    const float rho = cublasSdot(n, r, 1, z, 1);
    if (std::fabs(double(rho)) < 1e-5) break;
    const float pi = cublasSdot(n, p, 1, q, 1);
    // x += a p; r -= a q
    const float a = rho / pi;
    cudaConfigureCall(vectorGrid, block);
    mySaxpy2_kernel(du, p, a, r, q, -a, rows, width, pitch);
    // z = M^-1 r
    cudaConfigureCall(grid, block);
    applyBlockJacobiPreconditioner_kernel(matrix, r, z, height, width, pitch);
    const float rhoNext = cublasSdot(n, r, 1, z, 1);
    // p = p (rho' / rho) + z
    cudaConfigureCall(vectorGrid, block);
    Scale_and_Add_kernel(p, z, rhoNext / rho, rows, width, pitch);
  }
}

}  // namespace trl::solvers

void gPCG(float* matrix, float* rhs, float* du, float* dv, int height, int width, int pitch,
          int iterations, CGtmp cg) {
  // Buffers outside device memory would be written through blindly; report them at the
  // checkpoint as the runtime reports a bad pointer.
  const size_t P = size_t(pitch) * size_t(height);
  if (height > 0 && width > 0) {
    if (!solveBuffersValid(matrix, rhs, du, dv, P, cg))
      recordError(cudaErrorInvalidValue);
    else if (hostFastPaths())
      trl::solvers::fusedPCG(matrix, rhs, du, dv, height, width, pitch, iterations, cg);
    else
      trl::solvers::kernelPCG(matrix, rhs, du, dv, height, width, pitch, iterations, cg);
  }
  CUT_CHECK_ERROR("CG");
}

void PCG(float* matrix, float* rhs, float* du, float* dv, int height, int width, int iterations) {
  cublasInit();
  const size_t rowBytes = size_t(width) * sizeof(float);
  const size_t rows = size_t(height);
  size_t pitchBytes = 0;
  float* x = nullptr;
  CUDA_SAFE_CALL(cudaMallocPitch(reinterpret_cast<void**>(&x), &pitchBytes, rowBytes, 2 * rows));
  const int pitch = int(pitchBytes / sizeof(float));
  const size_t P = size_t(pitch) * rows;
  const size_t planeBytes = P * sizeof(float);
  float *dMatrix = nullptr, *dRhs = nullptr;
  CUDA_SAFE_CALL(cudaMalloc(reinterpret_cast<void**>(&dMatrix), 12 * planeBytes));
  CUDA_SAFE_CALL(cudaMalloc(reinterpret_cast<void**>(&dRhs), 2 * planeBytes));
  CGtmp cg{};
  for (float** v : {&cg.residual, &cg.precond, &cg.spare, &cg.searchDir, &cg.product})
    CUDA_SAFE_CALL(cudaMalloc(reinterpret_cast<void**>(v), 2 * planeBytes));

  CUDA_SAFE_CALL(cudaMemcpy2D(dMatrix, pitchBytes, matrix, rowBytes, rowBytes, 12 * rows,
                              cudaMemcpyHostToDevice));
  CUDA_SAFE_CALL(
      cudaMemcpy2D(dRhs, pitchBytes, rhs, rowBytes, rowBytes, 2 * rows, cudaMemcpyHostToDevice));
  CUDA_SAFE_CALL(cudaMemcpy2D(x, pitchBytes, du, rowBytes, rowBytes, rows, cudaMemcpyHostToDevice));
  CUDA_SAFE_CALL(
      cudaMemcpy2D(x + P, pitchBytes, dv, rowBytes, rowBytes, rows, cudaMemcpyHostToDevice));

  timeval start{}, finish{};
  stamp(start);
  gPCG(dMatrix, dRhs, x, x + P, height, width, pitch, iterations, cg);
  cudaThreadSynchronize();
  stamp(finish);
  std::printf("Time= %f ms\n", float(elapsedMilliseconds(start, finish)));

  CUDA_SAFE_CALL(cudaMemcpy2D(du, rowBytes, x, pitchBytes, rowBytes, rows, cudaMemcpyDeviceToHost));
  CUDA_SAFE_CALL(
      cudaMemcpy2D(dv, rowBytes, x + P, pitchBytes, rowBytes, rows, cudaMemcpyDeviceToHost));
  for (float* v : {x, dMatrix, dRhs, cg.residual, cg.precond, cg.spare, cg.searchDir, cg.product})
    CUDA_SAFE_CALL(cudaFree(v));
}
