// Match-term weights and assembly of the per-pixel linear system: the kernels, the fused sweep
// of one whole fixed-point iteration's system, and the host-side check of the assembly.
#include "gpu/OpticalFlowGPU_assembly.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "gpu/OpticalFlowGPU_conventions.h"
#include "gpu/OpticalFlowGPU_tensor.h"

using namespace trell::device;

namespace {

size_t planeStride(int pitch, int height) {
  return size_t(pitch) * size_t(height);
}

template <bool kScaled>
void launchAssembly(float* matrix, float* rhs, float* dataWeight, float* gradWeight,
                    float* matchSum, float* dataTensor, float* gradTensor, float* matchRhsU,
                    float* matchRhsV, float* u, float* v, float* diffX, float* diffY, int height,
                    int width, int pitch, float alpha) {
  const size_t P = planeStride(pitch, height);
  launchPixels([=](int x, int y) {
    if (x >= width || y >= height) return;
    const int i = y * pitch + x;
    const int row = y * pitch;
    const PixelWeights pw{dataWeight[i], gradWeight[i], matchSum[i], matchRhsU[i], matchRhsV[i]};
    assemblePixel<kScaled>(matrix, rhs, P, x, y, i, height, width, pitch, pw, dataTensor,
                           gradTensor, u, v, diffX + row, y > 0 ? diffY + row - pitch : diffY,
                           diffY + row, alpha);
  });
}

}  // namespace

void MatchFactor_kernel(float* u, float* v, float* du, float* dv, float* matchU, float* matchV,
                        float* matchWeight, float* matchSum, float* matchRhsU, float* matchRhsV,
                        int layers, int height, int width, int pitch, float beta) {
  const size_t P = planeStride(pitch, height);
  launchPixels([=](int x, int y) {
    if (x >= width || y >= height) return;
    const int i = y * pitch + x;
    const MatchSums m =
        matchPixel(u[i], v[i], du[i], dv[i], matchU, matchV, matchWeight, P, i, layers, beta);
    matchSum[i] = m.sum;
    matchRhsU[i] = m.rhsU;
    matchRhsV[i] = m.rhsV;
  });
}

void MakeMatrix_kernel(float* matrix, float* rhs, float* dataWeight, float* gradWeight,
                       float* matchSum, float* dataTensor, float* gradTensor, float* matchRhsU,
                       float* matchRhsV, float* u, float* v, float* diffX, float* diffY, int height,
                       int width, int pitch, float /*gamma*/, float alpha) {
  launchAssembly<true>(matrix, rhs, dataWeight, gradWeight, matchSum, dataTensor, gradTensor,
                       matchRhsU, matchRhsV, u, v, diffX, diffY, height, width, pitch, alpha);
}

void MakeMatrix_dummy_kernel(float* matrix, float* rhs, float* dataWeight, float* gradWeight,
                             float* matchSum, float* dataTensor, float* gradTensor,
                             float* matchRhsU, float* matchRhsV, float* u, float* v, float* diffX,
                             float* diffY, int height, int width, int pitch, float /*gamma*/,
                             float /*alpha*/) {
  launchAssembly<false>(matrix, rhs, dataWeight, gradWeight, matchSum, dataTensor, gradTensor,
                        matchRhsU, matchRhsV, u, v, diffX, diffY, height, width, pitch, 1.0f);
}

// Row by row: the diffusivities of row y first (the left and right links read them, the next
// row reads its up links from them), then the weights and the system of every pixel of the row.
// The up links of a band's first row come from a private copy of the row above, so that no band
// reads what another writes.
void gAssembleSystem(float* u, float* v, float* du, float* dv, float* matchU, float* matchV,
                     float* matchWeight, int layers, float* dataTensor, float* gradTensor,
                     float* dataWeight, float* gradWeight, float* matchSum, float* matchRhsU,
                     float* matchRhsV, float* diffX, float* diffY, float* matrix, float* rhs,
                     int height, int width, int pitch, float alpha, float beta, float gamma) {
  if (height <= 0 || width <= 0) return;
  const size_t P = planeStride(pitch, height);
  forEachRowBand(height, width, 16, [&](int y0, int y1) {
    thread_local std::vector<float> aboveRows;
    aboveRows.resize(2 * size_t(width));
    float* aboveX = aboveRows.data();
    float* aboveY = aboveX + width;
    if (y0 > 0) diffusivityRow(u, v, du, dv, height, width, pitch, y0 - 1, aboveX, aboveY);
    for (int y = y0; y < y1; ++y) {
      const int row = y * pitch;
      diffusivityRows(u, v, du, dv, diffX, diffY, height, width, pitch, y, y + 1);
      const float* diffYAbove = y == y0 ? aboveY : diffY + row - pitch;
      for (int x = 0; x < width; ++x) {
        const int i = row + x;
        const float dui = du[i], dvi = dv[i];
        const float dw = tensorWeight(dataTensor, P, i, dui, dvi, 1.0);
        const float gw = tensorWeight(gradTensor, P, i, dui, dvi, double(gamma));
        const MatchSums m =
            matchPixel(u[i], v[i], dui, dvi, matchU, matchV, matchWeight, P, i, layers, beta);
        dataWeight[i] = dw;
        gradWeight[i] = gw;
        matchSum[i] = m.sum;
        matchRhsU[i] = m.rhsU;
        matchRhsV[i] = m.rhsV;
        const PixelWeights pw{dw, gw, m.sum, m.rhsU, m.rhsV};
        assemblePixel<true>(matrix, rhs, P, x, y, i, height, width, pitch, pw, dataTensor,
                            gradTensor, u, v, diffX + row, diffYAbove, diffY + row, alpha);
      }
    }
  });
}

// ---- Check --------------------------------------------------------------------------------

namespace {

// A packed host stack of `planes` planes uploaded into a pitched device stack.
float* uploadPlanes(const float* host, int planes, int height, int width, int pitch) {
  float* device = nullptr;
  CUDA_SAFE_CALL(cudaMalloc(reinterpret_cast<void**>(&device),
                            size_t(planes) * planeStride(pitch, height) * sizeof(float)));
  CUDA_SAFE_CALL(cudaMemcpy2D(device, size_t(pitch) * sizeof(float), host,
                              size_t(width) * sizeof(float), size_t(width) * sizeof(float),
                              size_t(planes) * size_t(height), cudaMemcpyHostToDevice));
  return device;
}

void downloadPlanes(float* host, const float* device, int planes, int height, int width,
                    int pitch) {
  CUDA_SAFE_CALL(cudaMemcpy2D(host, size_t(width) * sizeof(float), device,
                              size_t(pitch) * sizeof(float), size_t(width) * sizeof(float),
                              size_t(planes) * size_t(height), cudaMemcpyDeviceToHost));
}

}  // namespace

void CreateMatrix_check(float* matrix, float* rhs, float* dataWeight, float* gradWeight,
                        float* matchSum, float* dataTensor, float* gradTensor, float* matchRhsU,
                        float* matchRhsV, float* u, float* v, float* diffX, float* diffY,
                        int height, int width, float gamma, float alpha, float* reference,
                        float* /*unused*/) {
  size_t bytePitch = 0;
  float* dMatrix = nullptr;
  CUDA_SAFE_CALL(cudaMallocPitch(reinterpret_cast<void**>(&dMatrix), &bytePitch,
                                 size_t(width) * sizeof(float), size_t(kMatrixPlanes) * height));
  const int pitch = int(bytePitch / sizeof(float));
  const size_t P = planeStride(pitch, height);
  // Cleared so that the twin planes the kernel does not write come back as 0.
  CUDA_SAFE_CALL(cudaMemset(dMatrix, 0, kMatrixPlanes * P * sizeof(float)));
  float* dRhs = nullptr;
  CUDA_SAFE_CALL(cudaMalloc(reinterpret_cast<void**>(&dRhs), kRhsPlanes * P * sizeof(float)));
  float* dDataWeight = uploadPlanes(dataWeight, 1, height, width, pitch);
  float* dGradWeight = uploadPlanes(gradWeight, 1, height, width, pitch);
  float* dMatchSum = uploadPlanes(matchSum, 1, height, width, pitch);
  float* dDataTensor = uploadPlanes(dataTensor, kTensorPlanes, height, width, pitch);
  float* dGradTensor = uploadPlanes(gradTensor, kTensorPlanes, height, width, pitch);
  float* dMatchRhsU = uploadPlanes(matchRhsU, 1, height, width, pitch);
  float* dMatchRhsV = uploadPlanes(matchRhsV, 1, height, width, pitch);
  float* dU = uploadPlanes(u, 1, height, width, pitch);
  float* dV = uploadPlanes(v, 1, height, width, pitch);
  float* dDiffX = uploadPlanes(diffX, 1, height, width, pitch);
  float* dDiffY = uploadPlanes(diffY, 1, height, width, pitch);

  cudaConfigureCall(pixelGrid(width, height), pixelBlock());
  MakeMatrix_dummy_kernel(dMatrix, dRhs, dDataWeight, dGradWeight, dMatchSum, dDataTensor,
                          dGradTensor, dMatchRhsU, dMatchRhsV, dU, dV, dDiffX, dDiffY, height,
                          width, pitch, gamma, alpha);
  downloadPlanes(matrix, dMatrix, kMatrixPlanes, height, width, pitch);
  downloadPlanes(rhs, dRhs, kRhsPlanes, height, width, pitch);

  static constexpr int kComparedPlanes[] = {kMatrixA00, kMatrixA01,  kMatrixA10,   kMatrixA11,
                                            kMatrixUp,  kMatrixLeft, kMatrixRight, kMatrixDown};
  const size_t n = size_t(width) * size_t(height);
  for (int y = 5; y <= height - 6; ++y)
    for (int x = 5; x <= width - 6; ++x)
      for (int k : kComparedPlanes) {
        const size_t j = size_t(k) * n + size_t(y) * width + x;
        const float computed = matrix[j], expected = reference[j];
        if (std::fabs(computed - expected) / std::fabs(computed) > 0.001f)
          printf("%d %d : %f %f \n", x, y, computed, expected);
      }

  for (float* p : {dMatrix, dRhs, dDataWeight, dGradWeight, dMatchSum, dDataTensor, dGradTensor,
                   dMatchRhsU, dMatchRhsV, dU, dV, dDiffX, dDiffY})
    CUDA_SAFE_CALL(cudaFree(p));
}
