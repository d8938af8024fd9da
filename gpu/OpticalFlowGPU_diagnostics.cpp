// Host-side diagnostics over device planes.
#include "gpu/OpticalFlowGPU_diagnostics.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "gpu/OpticalFlowGPU_conventions.h"

using namespace trl::device;

namespace {

// The covered pixels of a device plane as a packed host array (empty for an empty plane).
std::vector<float> download(const float* plane, int height, int width, int pitch) {
  // An empty plane skips the copy, so findSum returns 0 and print_stats prints its starting
  // extremes.
  if (height <= 0 || width <= 0) return {};
  std::vector<float> host(size_t(width) * size_t(height));
  // Widths and pitches are passed in bytes. With width 100 and pitch 128, 400 bytes of each
  // 512-byte row are copied, so the padding never enters the statistics.
  CUDA_SAFE_CALL(cudaMemcpy2D(host.data(), size_t(width) * sizeof(float), plane,
                              size_t(pitch) * sizeof(float), size_t(width) * sizeof(float),
                              size_t(height), cudaMemcpyDeviceToHost));
  return host;
}

}  // namespace

void print_stats(float* plane, int height, int width, int pitch) {
  const std::vector<float> host = download(plane, height, width, pitch);
  float maxValue = -1e9f, minValue = 1e9f, sum = 0.0f, sumSquares = 0.0f;
  // A NaN fails both comparisons and leaves max and min alone, but it carries through the sums
  // into mean and rms.
  for (float v : host) {
    if (v > maxValue) maxValue = v;
    if (v < minValue) minValue = v;
    sum += v;
    sumSquares += v * v;
  }
  const int count = width * height;
  std::printf("max=%f min=%f mean=%f rms=%f \n", maxValue, minValue, sum / count,
              std::sqrt(sumSquares / count));
}

float findSum(float* plane, int height, int width, int pitch) {
  float sum = 0.0f;
  for (float v : download(plane, height, width, pitch)) sum += v;
  return sum;
}

float reduce_rms(float* data, int n) {
  // A negative count fails in the copy; n = 0 gives sqrt(0 / 0), as the formula does.
  std::vector<float> host(n > 0 ? size_t(n) : 1);
  // A count of -1 becomes the largest size_t here, not a small negative size.
  CUDA_SAFE_CALL(cudaMemcpy(host.data(), data, size_t(n) * sizeof(float), cudaMemcpyDeviceToHost));
  float sumSquares = 0.0f;
  for (int i = 0; i < n; ++i) sumSquares += host[size_t(i)] * host[size_t(i)];
  return std::sqrt(sumSquares / float(n));
}

void print_slice(float* data, int x0, int x1, int y0, int y1, int pitch) {
  std::printf("[\n");
  for (int y = y0; y < y1; ++y) {
    // The host reads data directly, so a device plane must be downloaded first. Pitch counts
    // floats: x = 3, y = 2, pitch 128 reads element 259.
    for (int x = x0; x < x1; ++x) std::printf("%f ", data[size_t(y) * size_t(pitch) + size_t(x)]);
    std::printf("\n");
  }
  std::printf("]\n");
}
