// The fixed-point iteration of one warping step: tensors once, then per iteration the frozen
// weights, the assembled system and a short warm-started CG solve; the host-array wrapper.
#include "gpu/OpticalFlowGPU_fixedpoint.h"

#include <cstddef>

#include "device/device.h"
#include "gpu/OpticalFlowGPU_assembly.h"
#include "gpu/OpticalFlowGPU_conventions.h"
#include "gpu/OpticalFlowGPU_tensor.h"

using namespace trl::device;

namespace {

// The step with the system of each iteration assembled either by the fused sweep
// (gAssembleSystem, one pass over the planes) or by the five kernels it stands for, launched
// one after another; both give the same bits.
void nonLinearStep(bool fused, float* first, float* warped, float* mask, float* matchU,
                   float* matchV, float* matchWeight, float* u, float* v, int height, int width,
                   int pitch, int channels, float alpha, float beta, float gamma,
                   int outerIterations, int innerIterations, const CGtmp& cg, const FPtmp& fp) {
  // This span covers the whole step, so the solver time that goes to timer_solver is counted in
  // timer_makematrix as well.
  stamp(start_makematrix);
  const size_t P = size_t(pitch) * size_t(height);
  float* du = fp.du;
  // du and dv are the two halves of one allocation, which lets a single memset clear both. With
  // pitch 128 and height 100, P is 12800, dv starts at float 12800 and the clear covers 102400
  // bytes.
  float* dv = fp.du + P;
  // A zero increment makes the first iteration evaluate its weights at (u, v) itself and gives the
  // first solve a zero starting guess.
  CUDA_SAFE_CALL(cudaMemset(du, 0, 2 * P * sizeof(float)));
  CUDA_SAFE_CALL(cudaMemset(fp.dataTensor, 0, kTensorPlanes * P * sizeof(float)));
  CUDA_SAFE_CALL(cudaMemset(fp.gradTensor, 0, kTensorPlanes * P * sizeof(float)));

  // The tensors depend only on the images of this warping step.
  MakeST(first, warped, fp.dataTensor, fp.gradTensor, mask, height, width, pitch, channels);

  // The same extent serves each launch below, but a configuration is used up by the launch that
  // follows it, so it has to be set again before every kernel.
  const dim3 grid = pixelGrid(width, height), block = pixelBlock();
  // With outerIterations at zero no system is built, and the additions at the end leave u and v
  // unchanged.
  for (int it = 0; it < outerIterations; ++it) {
    // Weights frozen at the current increment, then the system they define.
    if (fused && hostFastPaths()) {
      // The literal 1 is the number of match layers read, whatever number the caller uploaded.
      gAssembleSystem(u, v, du, dv, matchU, matchV, matchWeight, 1, fp.dataTensor, fp.gradTensor,
                      fp.dataWeight, fp.gradWeight, fp.matchSum, fp.matchRhsU, fp.matchRhsV,
                      fp.diffX, fp.diffY, fp.matrix, fp.rhs, height, width, pitch, alpha, beta,
                      gamma);
    } else {
      // The first four stages write separate planes and read the same increment; du and dv must
      // not change until the matrix is built, or the system would mix weights from different
      // increments.
      gDiffusivity(u, v, du, dv, fp.diffX, fp.diffY, height, width, pitch);
      cudaConfigureCall(grid, block);
      DataFactor_kernel(fp.dataTensor, du, dv, fp.dataWeight, height, width, pitch);
      cudaConfigureCall(grid, block);
      GradientFactor_kernel(fp.gradTensor, du, dv, fp.gradWeight, height, width, pitch, gamma);
      cudaConfigureCall(grid, block);
      // beta is passed here and not to MakeMatrix_kernel, so its scaling has to be in the match
      // planes already.
      MatchFactor_kernel(u, v, du, dv, matchU, matchV, matchWeight, fp.matchSum, fp.matchRhsU,
                         fp.matchRhsV, 1, height, width, pitch, beta);
      cudaConfigureCall(grid, block);
      // Runs last because it reads the weights, match sums and diffusivities the stages above have
      // just written.
      MakeMatrix_kernel(fp.matrix, fp.rhs, fp.dataWeight, fp.gradWeight, fp.matchSum, fp.dataTensor,
                        fp.gradTensor, fp.matchRhsU, fp.matchRhsV, u, v, fp.diffX, fp.diffY, height,
                        width, pitch, gamma, alpha);
    }

    // (du, dv) improved in place, warm-started from the previous iteration's result.
    stamp(start_solver);
    // Only du and dv carry over between iterations; weights, matrix and right-hand side are
    // rebuilt from them each time.
    gPCG(fp.matrix, fp.rhs, du, dv, height, width, pitch, innerIterations, cg);
    // Launches may return before the device has finished, so without this wait the stamp could
    // miss part of the solve.
    cudaThreadSynchronize();
    stamp(finish_solver);
    addElapsed(timer_solver, start_solver, finish_solver);
    CUT_CHECK_ERROR("Solve");
  }
  CUT_CHECK_ERROR("Iterations");

  // u += du, v += dv
  cudaConfigureCall(grid, block);
  // u and v stay fixed during the loop, and du is the total increment, not a correction to the
  // previous one. If du is 0.2 after one iteration and 0.25 after the next, u grows by 0.25, not
  // 0.45.
  Add_kernel(u, du, height, width, pitch);
  cudaConfigureCall(grid, block);
  Add_kernel(v, dv, height, width, pitch);

  cudaThreadSynchronize();
  stamp(finish_makematrix);
  addElapsed(timer_makematrix, start_makematrix, finish_makematrix);
}

}  // namespace

namespace trl::gpu {

// Passing false selects the separate kernels even when hostFastPaths() is true.
void nonLinearIterationKernels(float* first, float* warped, float* mask, float* matchU,
                               float* matchV, float* matchWeight, float* u, float* v, int height,
                               int width, int pitch, int channels, float alpha, float beta,
                               float gamma, int outerIterations, int innerIterations, CGtmp cg,
                               FPtmp fp) {
  nonLinearStep(false, first, warped, mask, matchU, matchV, matchWeight, u, v, height, width, pitch,
                channels, alpha, beta, gamma, outerIterations, innerIterations, cg, fp);
}

}  // namespace trl::gpu

// Passing true only permits the fused sweep; when hostFastPaths() is false this entry also runs
// the separate kernels.
void gNonLinearIteration(float* first, float* warped, float* mask, float* matchU, float* matchV,
                         float* matchWeight, int /*flag*/, float* u, float* v, int height,
                         int width, int pitch, int channels, float alpha, float beta, float gamma,
                         int outerIterations, int innerIterations, float /*last*/, CGtmp cg,
                         FPtmp fp) {
  nonLinearStep(true, first, warped, mask, matchU, matchV, matchWeight, u, v, height, width, pitch,
                channels, alpha, beta, gamma, outerIterations, innerIterations, cg, fp);
}

namespace {

// count is in floats, not bytes. The memory comes back uninitialised, and the caller must release
// it with cudaFree.
float* deviceFloats(size_t count) {
  void* p = nullptr;
  CUDA_SAFE_CALL(cudaMalloc(&p, count * sizeof(float)));
  return static_cast<float*>(p);
}

// rows packed host rows of width floats into pitched device rows.
void uploadRows(float* device, size_t pitchBytes, const float* host, int width, size_t rows) {
  // Stacked planes can go in one call because both sides keep them back to back. With width 100,
  // pitch 128 and height 50, the second plane starts at host float 5000 and device float 6400.
  const size_t rowBytes = size_t(width) * sizeof(float);
  CUDA_SAFE_CALL(
      cudaMemcpy2D(device, pitchBytes, host, rowBytes, rowBytes, rows, cudaMemcpyHostToDevice));
}

// Copies only the width floats of each row, so the device padding never reaches the packed host
// array.
void downloadRows(float* host, const float* device, size_t pitchBytes, int width, size_t rows) {
  const size_t rowBytes = size_t(width) * sizeof(float);
  CUDA_SAFE_CALL(
      cudaMemcpy2D(host, rowBytes, device, pitchBytes, rowBytes, rows, cudaMemcpyDeviceToHost));
}

}  // namespace

void NonLinearIteration(float* first, float* warped, float* mask, float* matchU, float* matchV,
                        float* matchWeight, int layers, float* u, float* v, int height, int width,
                        float alpha, float beta, float gamma, int outerIterations,
                        int innerIterations, float last) {
  const size_t rows = size_t(height);
  size_t pitchBytes = 0;
  void* uPlane = nullptr;
  // The runtime chooses the pitch for this one plane; all other buffers are plain allocations
  // sized from it, so that every plane shares the same row stride.
  CUDA_SAFE_CALL(cudaMallocPitch(&uPlane, &pitchBytes, size_t(width) * sizeof(float), rows));
  float* dU = static_cast<float*>(uPlane);
  // Kernels index in floats while the 2D copies take bytes, so both forms are kept. A pitch of 512
  // bytes becomes 128 floats.
  const int pitch = int(pitchBytes / sizeof(float));
  const size_t P = size_t(pitch) * rows;

  FPtmp fp{};
  fp.du = deviceFloats(2 * P);
  fp.dataTensor = deviceFloats(kTensorPlanes * P);
  fp.gradTensor = deviceFloats(kTensorPlanes * P);
  // Iterates over the addresses of the members, so each allocation is stored in the record itself.
  for (float** plane : {&fp.dataWeight, &fp.gradWeight, &fp.matchSum, &fp.matchRhsU, &fp.matchRhsV,
                        &fp.diffX, &fp.diffY})
    *plane = deviceFloats(P);
  fp.matrix = deviceFloats(kMatrixPlanes * P);
  fp.rhs = deviceFloats(kRhsPlanes * P);
  float* dV = deviceFloats(P);
  float* dFirst = deviceFloats(3 * P);
  float* dWarped = deviceFloats(3 * P);
  float* dMask = deviceFloats(P);
  // At least one match layer is read; with none given it stays cleared (no match term).
  const size_t matchLayers = layers > 0 ? size_t(layers) : 1;
  float* dMatchU = deviceFloats(matchLayers * P);
  float* dMatchV = deviceFloats(matchLayers * P);
  float* dMatchWeight = deviceFloats(matchLayers * P);
  CGtmp cg{};
  // Each solver vector holds a du half and a dv half, hence 2 P floats.
  for (float** buffer : {&cg.residual, &cg.precond, &cg.spare, &cg.searchDir, &cg.product})
    *buffer = deviceFloats(2 * P);

  uploadRows(dU, pitchBytes, u, width, rows);
  uploadRows(dV, pitchBytes, v, width, rows);
  CUDA_SAFE_CALL(cudaMemset(fp.du, 0, 2 * P * sizeof(float)));
  uploadRows(dFirst, pitchBytes, first, width, 3 * rows);
  uploadRows(dWarped, pitchBytes, warped, width, 3 * rows);
  CUDA_SAFE_CALL(cudaMemset(fp.dataTensor, 0, kTensorPlanes * P * sizeof(float)));
  CUDA_SAFE_CALL(cudaMemset(fp.gradTensor, 0, kTensorPlanes * P * sizeof(float)));
  uploadRows(dMask, pitchBytes, mask, width, rows);
  // The host match arrays are not touched when layers is zero or negative.
  if (layers > 0) {
    uploadRows(dMatchU, pitchBytes, matchU, width, size_t(layers) * rows);
    uploadRows(dMatchV, pitchBytes, matchV, width, size_t(layers) * rows);
    uploadRows(dMatchWeight, pitchBytes, matchWeight, width, size_t(layers) * rows);
  } else {
    for (float* plane : {dMatchU, dMatchV, dMatchWeight})
      CUDA_SAFE_CALL(cudaMemset(plane, 0, P * sizeof(float)));
  }

  // cg and fp are passed by value, so the pointers held here remain valid for the frees below.
  gNonLinearIteration(dFirst, dWarped, dMask, dMatchU, dMatchV, dMatchWeight, layers, dU, dV,
                      height, width, pitch, 3, alpha, beta, gamma, outerIterations, innerIterations,
                      last, cg, fp);

  downloadRows(u, dU, pitchBytes, width, rows);
  downloadRows(v, dV, pitchBytes, width, rows);
  // Every buffer allocated above must appear here once. dv needs no entry of its own, since it
  // lies inside fp.du.
  for (float* buffer : {dU,
                        dV,
                        dFirst,
                        dWarped,
                        dMask,
                        dMatchU,
                        dMatchV,
                        dMatchWeight,
                        fp.du,
                        fp.dataTensor,
                        fp.gradTensor,
                        fp.dataWeight,
                        fp.gradWeight,
                        fp.matchSum,
                        fp.matchRhsU,
                        fp.matchRhsV,
                        fp.diffX,
                        fp.diffY,
                        fp.matrix,
                        fp.rhs,
                        cg.residual,
                        cg.precond,
                        cg.spare,
                        cg.searchDir,
                        cg.product})
    CUDA_SAFE_CALL(cudaFree(buffer));
}
