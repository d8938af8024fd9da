// Confidence map, descriptor energy, plane sums and the host box mean of the matching unit.
#include "matching/HOGMatch_confidence.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "device/device.h"
#include "gpu/Filters.h"
#include "gpu/OpticalFlowGPU_conventions.h"

using namespace trl::device;

namespace {

// Threads (and tempStore entries) of one row-sum block.
constexpr int kSumThreads = 256;

// Structure-tensor entries summed over the channels (fused multiply-add chains from 0) and
// the gradient magnitude of the unsmoothed sums.
TRELL_HD inline void sqrAddMagPixel(int x, int y, const float* dX, const float* dY, float* Jxx,
                                    float* Jxy, float* Jyy, float* mag, int height, int width,
                                    int pitch, int channels) {
  if (x >= width || y >= height) return;
  const int i = y * pitch + x;
  const int plane = pitch * height;
  float xx = 0.0f, xy = 0.0f, yy = 0.0f;
  for (int c = 0; c < channels; ++c) {
    const float dx = dX[c * plane + i], dy = dY[c * plane + i];
    xx = std::fma(dx, dx, xx);
    xy = std::fma(dx, dy, xy);
    yy = std::fma(dy, dy, yy);
  }
  Jxx[i] = xx;
  Jxy[i] = xy;
  Jyy[i] = yy;
  mag[i] = std::sqrt(xx + yy);
}

// mag times the smaller eigenvalue m - sqrt(m^2 - det) of ((a, b), (b, d)), all in float.
// m^2 - det equals ((a - d) / 2)^2 + b^2 >= 0; rounding can take it just below zero for a
// nearly isotropic tensor, where the root is then taken of 0 (both eigenvalues m) instead of
// producing a NaN that would poison the image's mean confidence. NaN inputs stay NaN.
TRELL_HD inline void confidencePixel(int x, int y, const float* Jxx, const float* Jxy,
                                     const float* Jyy, const float* mag, float* conf, int height,
                                     int width, int pitch) {
  if (x >= width || y >= height) return;
  const int i = y * pitch + x;
  const float a = Jxx[i], b = Jxy[i], d = Jyy[i];
  const float m = (a + d) * 0.5f;
  const float det = a * d - b * b;
  float discriminant = m * m - det;
  if (discriminant < 0.0f) discriminant = 0.0f;
  const float lambda = m - std::sqrt(discriminant);
  conf[i] = mag[i] * lambda;
}

// Sum of the nbins bins of a pixel, in bin order.
TRELL_HD inline void energyPixel(int x, int y, const float* hog, float* energy, int height,
                                 int width, int pitch, int nbins) {
  if (x >= width || y >= height) return;
  const int i = y * pitch + x;
  const int plane = pitch * height;
  float e = 0.0f;
  for (int b = 0; b < nbins; ++b) e += hog[b * plane + i];
  energy[i] = e;
}

// Row r = blockIdx.x: thread t sums the row's samples t, t + 256, ... in order into
// tempStore[t] (0 for t >= width); a tree with strides 128 ... 2 and a final
// tempStore[0] + tempStore[1] gives the row sum. The strided sums are formed chunk by chunk
// of 256 samples, which adds in the same order for every thread.
TRELL_HD inline void sumRowBlock(int r, float* tempStore, const float* plane, float* rowSums,
                                 int height, int width, int pitch) {
  if (r >= height) return;
  const float* row = plane + r * pitch;
  for (int t = 0; t < kSumThreads; ++t) tempStore[t] = 0.0f;
  for (int x0 = 0; x0 < width; x0 += kSumThreads) {
    const int n = std::min(kSumThreads, width - x0);
    for (int t = 0; t < n; ++t) tempStore[t] += row[x0 + t];
  }
  for (int s = kSumThreads / 2; s >= 2; s >>= 1)
    for (int t = 0; t < s; ++t) tempStore[t] = tempStore[t] + tempStore[t + s];
  rowSums[r] = tempStore[0] + tempStore[1];
}

// Pitched device copy of a packed host stack of `rows` rows of `width` floats.
float* uploadPacked(const float* host, int width, size_t rows, size_t& pitchBytes) {
  const size_t rowBytes = size_t(width) * sizeof(float);
  float* device = nullptr;
  CUDA_SAFE_CALL(cudaMallocPitch(reinterpret_cast<void**>(&device), &pitchBytes, rowBytes, rows));
  CUDA_SAFE_CALL(
      cudaMemcpy2D(device, pitchBytes, host, rowBytes, rowBytes, rows, cudaMemcpyHostToDevice));
  return device;
}

}  // namespace

void sqrAddMag_kernel(float* dX, float* dY, float* Jxx, float* Jxy, float* Jyy, float* mag,
                      int height, int width, int pitch, int channels) {
  launchPixels([=](int x, int y) {
    sqrAddMagPixel(x, y, dX, dY, Jxx, Jxy, Jyy, mag, height, width, pitch, channels);
  });
}

void computeConfidence_kernel(float* Jxx, float* Jxy, float* Jyy, float* mag, float* conf,
                              int height, int width, int pitch) {
  launchPixels(
      [=](int x, int y) { confidencePixel(x, y, Jxx, Jxy, Jyy, mag, conf, height, width, pitch); });
}

void computeEnergy_kernel(float* hog, float* energy, int height, int width, int pitch, int nbins) {
  launchPixels([=](int x, int y) { energyPixel(x, y, hog, energy, height, width, pitch, nbins); });
}

void compute2DSum_kernel(float* plane, float* rowSums, int height, int width, int pitch) {
  launchBlocks([=](BlockContext& block) {
    sumRowBlock(int(block.blockIdx.x), block.shared<float>(), plane, rowSums, height, width, pitch);
  });
}

void gComputeConfidence(float* image, float* conf, int height, int width, int pitch, int channels) {
  const size_t planeBytes = size_t(pitch) * size_t(height) * sizeof(float);
  const size_t planeFloats = planeBytes / sizeof(float);
  const size_t stackBytes = planeBytes * size_t(std::max(channels, 1));
  float *dX = nullptr, *dY = nullptr, *Jxx = nullptr, *Jxy = nullptr, *Jyy = nullptr,
        *mag = nullptr;
  CUDA_SAFE_CALL(cudaMalloc(reinterpret_cast<void**>(&dX), stackBytes));
  CUDA_SAFE_CALL(cudaMalloc(reinterpret_cast<void**>(&dY), stackBytes));
  CUDA_SAFE_CALL(cudaMalloc(reinterpret_cast<void**>(&Jxx), planeBytes));
  CUDA_SAFE_CALL(cudaMalloc(reinterpret_cast<void**>(&Jxy), planeBytes));
  CUDA_SAFE_CALL(cudaMalloc(reinterpret_cast<void**>(&Jyy), planeBytes));
  CUDA_SAFE_CALL(cudaMalloc(reinterpret_cast<void**>(&mag), planeBytes));

  // Central differences of every channel, border replicated.
  float gradientTaps[3] = {-0.5f, 0.0f, 0.5f};
  for (int c = 0; c < channels; ++c) {
    const size_t offset = size_t(c) * planeFloats;
    gConvolveX(dX + offset, image + offset, height, width, pitch, gradientTaps, 3);
    gConvolveY(dY + offset, image + offset, height, width, pitch, gradientTaps, 3);
  }
  if (cudaConfigureCall(pixelGrid(width, height), pixelBlock()) == cudaSuccess)
    sqrAddMag_kernel(dX, dY, Jxx, Jxy, Jyy, mag, height, width, pitch, channels);

  // Integration scale of the structure tensor: a Gaussian of standard deviation 4.
  gGaussianFilter(Jxx, Jxx, height, width, pitch, 4.0f);
  gGaussianFilter(Jxy, Jxy, height, width, pitch, 4.0f);
  gGaussianFilter(Jyy, Jyy, height, width, pitch, 4.0f);
  if (cudaConfigureCall(pixelGrid(width, height), pixelBlock()) == cudaSuccess)
    computeConfidence_kernel(Jxx, Jxy, Jyy, mag, conf, height, width, pitch);

  CUDA_SAFE_CALL(cudaFree(dX));
  CUDA_SAFE_CALL(cudaFree(dY));
  CUDA_SAFE_CALL(cudaFree(Jxx));
  CUDA_SAFE_CALL(cudaFree(Jxy));
  CUDA_SAFE_CALL(cudaFree(Jyy));
  CUDA_SAFE_CALL(cudaFree(mag));
  CUT_CHECK_ERROR("compute conf over");
}

void computeConfidenceGPU(float* image, float* /*ignored*/, float* conf, int height, int width,
                          int channels) {
  const size_t rowBytes = size_t(width) * sizeof(float);
  size_t pitchBytes = 0;
  float* dImage = uploadPacked(image, width, size_t(channels) * height, pitchBytes);
  float* dConf = nullptr;
  CUDA_SAFE_CALL(cudaMallocPitch(reinterpret_cast<void**>(&dConf), &pitchBytes, rowBytes, height));
  CUDA_SAFE_CALL(cudaMemset(dConf, 0, pitchBytes * height));
  gComputeConfidence(dImage, dConf, height, width, int(pitchBytes / sizeof(float)), channels);
  CUDA_SAFE_CALL(
      cudaMemcpy2D(conf, rowBytes, dConf, pitchBytes, rowBytes, height, cudaMemcpyDeviceToHost));
  CUDA_SAFE_CALL(cudaFree(dImage));
  CUDA_SAFE_CALL(cudaFree(dConf));
}

void computeEnergy(float* hog, float* energy, int height, int width, int nbins) {
  const size_t rowBytes = size_t(width) * sizeof(float);
  size_t pitchBytes = 0;
  float* dHog = uploadPacked(hog, width, size_t(nbins) * height, pitchBytes);
  float* dEnergy = nullptr;
  CUDA_SAFE_CALL(
      cudaMallocPitch(reinterpret_cast<void**>(&dEnergy), &pitchBytes, rowBytes, height));
  if (cudaConfigureCall(pixelGrid(width, height), pixelBlock()) == cudaSuccess)
    computeEnergy_kernel(dHog, dEnergy, height, width, int(pitchBytes / sizeof(float)), nbins);
  CUDA_SAFE_CALL(cudaMemcpy2D(energy, rowBytes, dEnergy, pitchBytes, rowBytes, height,
                              cudaMemcpyDeviceToHost));
  CUT_CHECK_ERROR("energy");
  CUDA_SAFE_CALL(cudaFree(dHog));
  CUDA_SAFE_CALL(cudaFree(dEnergy));
}

float compute2DSum_step2(float* rowSums, int count) {
  if (count <= 0) return 0.0f;
  std::vector<float> host(size_t(count), 0.0f);
  CUDA_SAFE_CALL(
      cudaMemcpy(host.data(), rowSums, size_t(count) * sizeof(float), cudaMemcpyDeviceToHost));
  float total = 0.0f;
  for (float s : host) total += s;
  return total;
}

float gCompute2DSum(float* plane, int height, int width, int pitch) {
  float* rowSums = nullptr;
  CUDA_SAFE_CALL(
      cudaMalloc(reinterpret_cast<void**>(&rowSums), size_t(std::max(height, 1)) * sizeof(float)));
  if (cudaConfigureCall(dim3(unsigned(height)), dim3(kSumThreads), kSumThreads * sizeof(float)) ==
      cudaSuccess)
    compute2DSum_kernel(plane, rowSums, height, width, pitch);
  const float total = compute2DSum_step2(rowSums, height);
  CUDA_SAFE_CALL(cudaFree(rowSums));
  CUT_CHECK_ERROR("2dsum");
  return total;
}

float compute2DSum(float* plane, int height, int width) {
  size_t pitchBytes = 0;
  float* dPlane = uploadPacked(plane, width, size_t(height), pitchBytes);
  const float total = gCompute2DSum(dPlane, height, width, int(pitchBytes / sizeof(float)));
  CUDA_SAFE_CALL(cudaFree(dPlane));
  return total;
}

void boxFilterCPU(float* out, float* in, int height, int width, int pitch, int size) {
  const size_t rowBytes = size_t(width) * sizeof(float);
  const size_t pitchBytes = size_t(pitch) * sizeof(float);
  const size_t n = size_t(width) * size_t(height);
  std::vector<float> source(n), result(n);
  CUDA_SAFE_CALL(cudaMemcpy2D(source.data(), rowBytes, in, pitchBytes, rowBytes, height,
                              cudaMemcpyDeviceToHost));
  // A negative size gives an empty window; treat it as the identity rather than 0 / 0.
  const int r = std::max(size / 2, 0);
#pragma omp parallel for schedule(static)
  for (int y = 0; y < height; ++y) {
    const int y0 = std::max(y - r, 0), y1 = std::min(y + r, height - 1);
    for (int x = 0; x < width; ++x) {
      const int x0 = std::max(x - r, 0), x1 = std::min(x + r, width - 1);
      // Window samples in row-major order, in float; divided by the number inside.
      float sum = 0.0f;
      for (int v = y0; v <= y1; ++v)
        for (int u = x0; u <= x1; ++u) sum += source[size_t(v) * width + u];
      result[size_t(y) * width + x] = sum / float((y1 - y0 + 1) * (x1 - x0 + 1));
    }
  }
  CUDA_SAFE_CALL(cudaMemcpy2D(out, pitchBytes, result.data(), rowBytes, rowBytes, height,
                              cudaMemcpyHostToDevice));
}
