// Red-black block SOR: the half-sweep kernel, the device driver and the host-array entry
// used by the CPU flow solver.
#include <cmath>
#include <cstddef>
#include <ctime>

#include "device/device.h"
#include "gpu/OpticalFlowGPU_conventions.h"
#include "gpu/solvers.h"
#include "gpu/solvers_pixel.h"

using namespace trl::device;

double sortimer = 0.0;

namespace {

// Each block covers 32 columns and 16 rows; a GPU stages du and dv with a one-pixel halo in two
// 18 x 34 float tiles.
constexpr size_t kSorSharedBytes = 2 * 18 * 34 * sizeof(float);

void configureHalfSweep(int width, int height) {
  cudaConfigureCall(dim3(unsigned(width / 2 + 16) / 16, (unsigned(height) + 15u) / 16),
                    dim3(16, 16), kSorSharedBytes);
}

// Thread (tx, ty) of block (bx, by) owns pixel x = 32 bx + 2 tx + ((ty + colour) mod 2),
// y = 16 by + ty, which has the active colour because the block origin row is even. Its
// neighbours all have the other colour and are not written by this launch, so reading them
// (and the pixel's old value) from global memory sees exactly what the GPU's tile snapshot
// holds. The parity uses & 1 so that any colour value gives a pixel inside the block.
TRELL_HD inline void sorPixel(const ThreadIndex& t, const float* matrix, const float* rhs,
                              float* du, float* dv, int height, int width, int colour, float omega,
                              int pitch) {
  const int tx = int(t.threadIdx.x), ty = int(t.threadIdx.y);
  const int x = 32 * int(t.blockIdx.x) + 2 * tx + ((ty + colour) & 1);
  const int y = 16 * int(t.blockIdx.y) + ty;
  if (x >= width || y >= height) return;
  const size_t P = size_t(pitch) * size_t(height);
  const int i = y * pitch + x;
  const trl::solvers::Neighbours n = trl::solvers::neighboursOf(x, y, width, height);
  // ru = b0 - sum_n k du(n), rv likewise, in the order up, left, right, down.
  float ru = rhs[i], rv = rhs[P + i];
  if (n.up) {
    const float k = matrix[4 * P + i];
    ru = ru - k * du[i - pitch];
    rv = rv - k * dv[i - pitch];
  }
  if (n.left) {
    const float k = matrix[6 * P + i];
    ru = ru - k * du[i - 1];
    rv = rv - k * dv[i - 1];
  }
  if (n.right) {
    const float k = matrix[8 * P + i];
    ru = ru - k * du[i + 1];
    rv = rv - k * dv[i + 1];
  }
  if (n.down) {
    const float k = matrix[10 * P + i];
    ru = ru - k * du[i + pitch];
    rv = rv - k * dv[i + pitch];
  }
  const float a = matrix[i], c = matrix[2 * P + i], e = matrix[3 * P + i];
  const float det = a * e - c * c;
  float uStar = 0.0f, vStar = 0.0f;  // a nearly singular block is not solved
  if (trl::solvers::solvableBlock(det)) {
    uStar = (e * ru - c * rv) / det;
    vStar = (a * rv - c * ru) / det;
  }
  // du = du* omega + (1 - omega) du_old, one fused multiply-add.
  const float keep = 1.0f - omega;
  du[i] = std::fma(uStar, omega, keep * du[i]);
  dv[i] = std::fma(vStar, omega, keep * dv[i]);
}

}  // namespace

void SORiteration_mem_opt_kernel(float* matrix, float* rhs, float* du, float* dv, int height,
                                 int width, int colour, float omega, int pitch) {
  launchThreads([=] TRELL_HD(const ThreadIndex& t) {
    sorPixel(t, matrix, rhs, du, dv, height, width, colour, omega, pitch);
  });
}

void gRedBlack(float* matrix, float* rhs, float* du, float* dv, int height, int width, int pitch,
               int iterations, float omega) {
  if (height <= 0 || width <= 0) return;  // nothing to update; a launch would be refused
  for (int it = 0; it < iterations; ++it) {
    for (int colour = 0; colour < 2; ++colour) {
      configureHalfSweep(width, height);
      SORiteration_mem_opt_kernel(matrix, rhs, du, dv, height, width, colour, omega, pitch);
    }
  }
}

void SORIterations(float* matrix, float* rhs, float* outDu, float* outDv, float* start, int height,
                   int width, float omega, int iterations) {
  const clock_t begin = clock();
  const size_t rowBytes = size_t(width) * sizeof(float);
  const size_t rows = size_t(height);
  size_t pitchBytes = 0;
  float *du = nullptr, *dv = nullptr, *dRhs = nullptr, *dMatrix = nullptr;
  CUDA_SAFE_CALL(cudaMallocPitch(reinterpret_cast<void**>(&du), &pitchBytes, rowBytes, rows));
  const int pitch = int(pitchBytes / sizeof(float));
  const size_t planeBytes = pitchBytes * rows;
  CUDA_SAFE_CALL(cudaMalloc(reinterpret_cast<void**>(&dv), planeBytes));
  CUDA_SAFE_CALL(cudaMalloc(reinterpret_cast<void**>(&dRhs), 2 * planeBytes));
  CUDA_SAFE_CALL(cudaMalloc(reinterpret_cast<void**>(&dMatrix), 12 * planeBytes));

  const size_t packedPlane = size_t(width) * rows;
  CUDA_SAFE_CALL(
      cudaMemcpy2D(du, pitchBytes, start, rowBytes, rowBytes, rows, cudaMemcpyHostToDevice));
  CUDA_SAFE_CALL(cudaMemcpy2D(dv, pitchBytes, start + packedPlane, rowBytes, rowBytes, rows,
                              cudaMemcpyHostToDevice));
  CUDA_SAFE_CALL(
      cudaMemcpy2D(dRhs, pitchBytes, rhs, rowBytes, rowBytes, 2 * rows, cudaMemcpyHostToDevice));
  CUDA_SAFE_CALL(cudaMemcpy2D(dMatrix, pitchBytes, matrix, rowBytes, rowBytes, 12 * rows,
                              cudaMemcpyHostToDevice));

  const int sweeps = height > 0 && width > 0 ? iterations : 0;
  for (int it = 0; it < sweeps; ++it) {
    for (int colour = 0; colour < 2; ++colour) {
      configureHalfSweep(width, height);
      SORiteration_mem_opt_kernel(dMatrix, dRhs, du, dv, height, width, colour, omega, pitch);
    }
    CUT_CHECK_ERROR("SOR");
  }

  CUDA_SAFE_CALL(
      cudaMemcpy2D(outDu, rowBytes, du, pitchBytes, rowBytes, rows, cudaMemcpyDeviceToHost));
  CUDA_SAFE_CALL(
      cudaMemcpy2D(outDv, rowBytes, dv, pitchBytes, rowBytes, rows, cudaMemcpyDeviceToHost));
  CUDA_SAFE_CALL(cudaFree(du));
  CUDA_SAFE_CALL(cudaFree(dv));
  CUDA_SAFE_CALL(cudaFree(dRhs));
  CUDA_SAFE_CALL(cudaFree(dMatrix));
  sortimer += double(clock() - begin);
}
