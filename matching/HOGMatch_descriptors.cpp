// Descriptor field on the device: per-channel gradient histograms, circular smoothing across
// the bins and 7 x 7 box pooling, plus the host-array wrapper.
#include "matching/HOGMatch_descriptors.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "device/device.h"
#include "gpu/Filters.h"
#include "gpu/OpticalFlowGPU_conventions.h"

using namespace trl::device;
using trl::matching::computeHOGPixel;
using trl::matching::zFilterPixel;

float devFilter[1024];

// Raw histogram: each pixel of one channel adds its gradient magnitude to the bin of its own
// orientation. Pixels with an exactly zero gradient add nothing.
void computeHOG_kernel(float* dx, float* dy, float* hist, int nbins, int height, int width,
                       int pitch) {
  launchPixels(
      [=](int x, int y) { computeHOGPixel(x, y, dx, dy, hist, nbins, height, width, pitch); });
}

// Circular smoothing across bins. On the CPU the three-bin window of each pixel is read
// straight from the planes, bin by bin along whole rows (so the loop vectorises), with the
// same products and fused additions as zFilterPixel.
void zFilter_kernel(float* in, float* out, int nbins, float* /*taps*/, int /*filterSize*/,
                    int height, int width, int pitch) {
  const float t0 = devFilter[0], t1 = devFilter[1], t2 = devFilter[2];
  const int plane = pitch * height;
  launchRows([=](int y, int columns) {
    if (y >= height) return;
    columns = std::min(columns, width);
    const int row = y * pitch;
    for (int k = 0; k < nbins; ++k) {
      const float* prev = in + (k == 0 ? nbins - 1 : k - 1) * plane + row;
      const float* cur = in + k * plane + row;
      const float* next = in + (k + 1 == nbins ? 0 : k + 1) * plane + row;
      float* o = out + k * plane + row;
      for (int x = 0; x < columns; ++x)
        o[x] = std::fma(t2, next[x], std::fma(t0, prev[x], t1 * cur[x]));
    }
  });
}

namespace {

// 7 x 7 box mean of each bin of `hog`, border replicated: a row pass into the bin's scratch
// plane (scratch + b * scratchStride) and a column pass back into `hog`.
void poolBins(float* hog, float* scratch, size_t scratchStride, int nbins, int height, int width,
              int pitch) {
  float box[7];
  for (float& tap : box) tap = 1.0f / 7.0f;
  const size_t planeFloats = size_t(pitch) * size_t(height);
  for (int b = 0; b < nbins; ++b) {
    float* rowPass = scratch + size_t(b) * scratchStride;
    float* hogPlane = hog + size_t(b) * planeFloats;
    gConvolveX(rowPass, hogPlane, height, width, pitch, box, 7);
    gConvolveY(hogPlane, rowPass, height, width, pitch, box, 7);
  }
  CUT_CHECK_ERROR("box filter only");
}

float* deviceFloats(size_t count) {
  float* p = nullptr;
  CUDA_SAFE_CALL(cudaMalloc(reinterpret_cast<void**>(&p), count * sizeof(float)));
  return p;
}

// Raw histogram of all channels and its circular smoothing in one sweep, row by row: the
// row's raw bins are accumulated channel after channel in a buffer that stays in cache (the
// order in which the per-channel launches add into the cleared raw field), then smoothed
// into `hog` with the arithmetic of zFilter_kernel. dX and dY hold the channels' derivative
// planes at stride pitch * height.
void smoothedHistogramRows(const float* dX, const float* dY, float* hog, int channels, int nbins,
                           int height, int width, int pitch) {
  const float t0 = devFilter[0], t1 = devFilter[1], t2 = devFilter[2];
  const size_t plane = size_t(pitch) * size_t(height);
  const trl::matching::HogBinScale scale(nbins);
  launchRows([=](int y, int columns) {
    if (y >= height) return;
    const int n = std::min(columns, width);
    if (n <= 0) return;
    thread_local std::vector<float> raw;
    thread_local std::vector<int> bin;
    raw.assign(size_t(nbins) * size_t(n), 0.0f);
    bin.resize(size_t(n));
    int* __restrict b = bin.data();
    const size_t row = size_t(y) * size_t(pitch);
    for (int c = 0; c < channels; ++c) {
      const float* __restrict gxRow = dX + size_t(c) * plane + row;
      const float* __restrict gyRow = dY + size_t(c) * plane + row;
      // Candidate bins along the row (vectorised); -2 marks a zero gradient.
      for (int x = 0; x < n; ++x) {
        const float gx = gxRow[x], gy = gyRow[x];
        const int candidate = trl::matching::hogBinCandidate(gx, gy, nbins, scale);
        b[x] = (gx == 0.0f) & (gy == 0.0f) ? -2 : candidate;
      }
      for (int x = 0; x < n; ++x) {
        if (b[x] == -2) continue;
        const int k = b[x] >= 0 ? b[x] : trl::matching::hogBin(gxRow[x], gyRow[x], nbins);
        raw[size_t(k) * n + x] += std::sqrt(gxRow[x] * gxRow[x] + gyRow[x] * gyRow[x]);
      }
    }
    for (int k = 0; k < nbins; ++k) {
      const float* prev = raw.data() + size_t(k == 0 ? nbins - 1 : k - 1) * n;
      const float* cur = raw.data() + size_t(k) * n;
      const float* next = raw.data() + size_t(k + 1 == nbins ? 0 : k + 1) * n;
      float* o = hog + size_t(k) * plane + row;
      for (int x = 0; x < n; ++x) o[x] = std::fma(t2, next[x], std::fma(t0, prev[x], t1 * cur[x]));
    }
  });
}

}  // namespace

// The launch sequence of the device code: a cleared raw field shared by the channels, per
// channel the derivative passes and computeHOG_kernel, the circular smoothing into hog, then
// the box pooling with the raw planes as the row pass.
void trl::matching::gComputeHOGReference(float* image, float* hog, int channels, int nbins,
                                           int height, int width, int pitch) {
  if (nbins < 1) return;
  const size_t planeFloats = size_t(pitch) * size_t(height);
  float* dx = deviceFloats(planeFloats);
  float* dy = deviceFloats(planeFloats);
  float* raw = deviceFloats(planeFloats * nbins);
  CUDA_SAFE_CALL(cudaMemset(raw, 0, planeFloats * nbins * sizeof(float)));
  float gradientTaps[3] = {-0.5f, 0.0f, 0.5f};
  for (int c = 0; c < channels; ++c) {
    float* channel = image + size_t(c) * planeFloats;
    gConvolveX(dx, channel, height, width, pitch, gradientTaps, 3);
    gConvolveY(dy, channel, height, width, pitch, gradientTaps, 3);
    if (cudaConfigureCall(pixelGrid(width, height), pixelBlock()) == cudaSuccess)
      computeHOG_kernel(dx, dy, raw, nbins, height, width, pitch);
  }
  CUT_CHECK_ERROR("compute hog only");
  float orientationTaps[3] = {kOrientationTaps[0], kOrientationTaps[1], kOrientationTaps[2]};
  CUDA_SAFE_CALL(cudaMemcpyToSymbol(devFilter, orientationTaps, sizeof(orientationTaps)));
  if (cudaConfigureCall(pixelGrid(width, height), pixelBlock(), 3 * 256 * sizeof(float)) ==
      cudaSuccess)
    zFilter_kernel(raw, hog, nbins, orientationTaps, 3, height, width, pitch);
  CUT_CHECK_ERROR("zfilter hog only");
  poolBins(hog, raw, planeFloats, nbins, height, width, pitch);
  CUDA_SAFE_CALL(cudaFree(dx));
  CUDA_SAFE_CALL(cudaFree(dy));
  CUDA_SAFE_CALL(cudaFree(raw));
}

// Same values as gComputeHOGReference. The derivatives of all channels are kept so that one
// sweep builds and smooths the histogram rows in cache (no raw field in memory), and the box
// pooling reuses one scratch plane for every bin.
void gComputeHOG(float* image, float* hog, int channels, int nbins, int height, int width,
                 int pitch) {
  // Without bins there is no field to fill (and no plane to add a gradient to).
  if (nbins < 1) return;
  const size_t planeFloats = size_t(pitch) * size_t(height);
  // Scratch planes share the caller's pitch, whatever allocation the caller's planes came from.
  const size_t stackFloats = planeFloats * size_t(std::max(channels, 1));
  float* dX = deviceFloats(stackFloats);
  float* dY = deviceFloats(stackFloats);
  float* rowPass = deviceFloats(planeFloats);

  // Central differences, border replicated.
  float gradientTaps[3] = {-0.5f, 0.0f, 0.5f};
  for (int c = 0; c < channels; ++c) {
    const size_t offset = size_t(c) * planeFloats;
    gConvolveX(dX + offset, image + offset, height, width, pitch, gradientTaps, 3);
    gConvolveY(dY + offset, image + offset, height, width, pitch, gradientTaps, 3);
  }
  CUT_CHECK_ERROR("compute hog only");

  float orientationTaps[3] = {kOrientationTaps[0], kOrientationTaps[1], kOrientationTaps[2]};
  CUDA_SAFE_CALL(cudaMemcpyToSymbol(devFilter, orientationTaps, sizeof(orientationTaps)));
  if (cudaConfigureCall(pixelGrid(width, height), pixelBlock(), 3 * 256 * sizeof(float)) ==
      cudaSuccess)
    smoothedHistogramRows(dX, dY, hog, channels, nbins, height, width, pitch);
  CUT_CHECK_ERROR("zfilter hog only");

  poolBins(hog, rowPass, 0, nbins, height, width, pitch);
  CUDA_SAFE_CALL(cudaFree(dX));
  CUDA_SAFE_CALL(cudaFree(dY));
  CUDA_SAFE_CALL(cudaFree(rowPass));
}

void ComputeHOGGPU(float* image, float* hog, int channels, int width, int height) {
  constexpr int kBins = 15;
  const size_t rowBytes = size_t(width) * sizeof(float);
  float* dImage = nullptr;
  float* dHog = nullptr;
  size_t pitchBytes = 0;
  CUDA_SAFE_CALL(cudaMallocPitch(reinterpret_cast<void**>(&dImage), &pitchBytes, rowBytes,
                                 size_t(channels) * height));
  CUDA_SAFE_CALL(cudaMallocPitch(reinterpret_cast<void**>(&dHog), &pitchBytes, rowBytes,
                                 size_t(kBins) * height));
  CUDA_SAFE_CALL(cudaMemcpy2D(dImage, pitchBytes, image, rowBytes, rowBytes,
                              size_t(channels) * height, cudaMemcpyHostToDevice));
  CUDA_SAFE_CALL(cudaMemset(dHog, 0, pitchBytes * kBins * height));
  gComputeHOG(dImage, dHog, channels, kBins, height, width, int(pitchBytes / sizeof(float)));
  std::printf("hog end\n");
  CUDA_SAFE_CALL(cudaMemcpy2D(hog, rowBytes, dHog, pitchBytes, rowBytes, size_t(kBins) * height,
                              cudaMemcpyDeviceToHost));
  CUDA_SAFE_CALL(cudaFree(dImage));
  CUDA_SAFE_CALL(cudaFree(dHog));
}
