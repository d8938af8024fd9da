// Row-wise fast paths of the filter kernels: each output row is computed in strips of
// contiguous pixels, every pixel by the same chain of fused multiply-adds in tap order as the
// per-thread kernels, so the values are those of the plain forms bit for bit.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "gpu/Filters.h"
#include "gpu/Filters_paths.h"
#include "gpu/OpticalFlowGPU_conventions.h"

namespace trell::gpu {
namespace {

// Pixels per strip: the accumulators of one strip stay in vector registers.
constexpr int kStrip = 64;

// out[x] = sum_k taps[k] * padded[x + k] for x < count, k ascending from an accumulator of 0.
// `padded` must be readable up to index count + n - 1 + kStrip.
void correlateRow(float* __restrict out, const float* __restrict padded, int count,
                  const float* __restrict taps, int n) {
  for (int x0 = 0; x0 < count; x0 += kStrip) {
    float acc[kStrip];
    for (int i = 0; i < kStrip; ++i) acc[i] = 0.0f;
    for (int k = 0; k < n; ++k) {
      const float t = taps[k];
      const float* __restrict s = padded + x0 + k;
      for (int i = 0; i < kStrip; ++i) acc[i] = std::fma(t, s[i], acc[i]);
    }
    std::memcpy(out + x0, acc, sizeof(float) * size_t(std::min(kStrip, count - x0)));
  }
}

// A per-thread buffer of at least `n` floats, reused across rows and launches.
float* scratch(std::vector<float>& buffer, size_t n) {
  if (buffer.size() < n) buffer.resize(n);
  return buffer.data();
}

// padded[p] = row[rule(p - left)] for p < count, then zeros up to count + kStrip.
template <class Rule>
float* padRow(std::vector<float>& buffer, const float* row, int width, int left, int count,
              Rule rule) {
  float* padded = scratch(buffer, size_t(count) + kStrip);
  int p = 0;
  const int firstInside = std::min(left, count);
  for (; p < firstInside; ++p) padded[p] = row[rule(p - left, width)];
  const int lastInside = std::min(count, left + width);
  if (lastInside > p) {
    std::memcpy(padded + p, row + (p - left), sizeof(float) * size_t(lastInside - p));
    p = lastInside;
  }
  for (; p < count; ++p) padded[p] = row[rule(p - left, width)];
  std::fill(padded + count, padded + count + kStrip, 0.0f);
  return padded;
}

// Columns a launch writes in row y: those covered by the grid and inside the image.
int coveredColumns(int columns, int width) {
  return std::max(0, std::min(columns, width));
}

}  // namespace

void launchRowFilter(float* out, int outPitch, int height, int width, SourcePlane src,
                     int tapCount) {
  const int n = std::max(tapCount, 0);
  const int c = n / 2;
  launchRows([=](int y, int columns) {
    if (y >= height) return;
    const int count = coveredColumns(columns, width);
    if (count == 0) return;
    thread_local std::vector<float> buffer;
    const float* row = src.data + size_t(clampToEdge(y, src.rows)) * size_t(src.pitch);
    const int needed = count + std::max(n - 1, 0);
    const float* padded = padRow(buffer, row, src.width, c, needed, clampToEdge);
    correlateRow(out + size_t(y) * size_t(outPitch), padded, count, devfilt, n);
  });
}

void launchColumnFilter(float* out, int outPitch, int height, int width, SourcePlane src,
                        int tapCount) {
  const int n = std::max(tapCount, 0);
  const int c = n / 2;
  launchRows([=](int y, int columns) {
    if (y >= height) return;
    const int count = coveredColumns(columns, width);
    if (count == 0) return;
    thread_local std::vector<const float*> rowsOf;
    if (rowsOf.size() < size_t(n)) rowsOf.resize(size_t(n));
    for (int k = 0; k < n; ++k)
      rowsOf[size_t(k)] = src.data + size_t(clampToEdge(y - c + k, src.rows)) * size_t(src.pitch);
    float* o = out + size_t(y) * size_t(outPitch);
    for (int x0 = 0; x0 < count; x0 += kStrip) {
      float acc[kStrip];
      for (int i = 0; i < kStrip; ++i) acc[i] = 0.0f;
      if (count - x0 >= kStrip) {
        for (int k = 0; k < n; ++k) {
          const float t = devfilt[k];
          const float* __restrict s = rowsOf[size_t(k)] + x0;
          for (int i = 0; i < kStrip; ++i) acc[i] = std::fma(t, s[i], acc[i]);
        }
        std::memcpy(o + x0, acc, sizeof acc);
      } else {
        const int len = count - x0;
        for (int k = 0; k < n; ++k) {
          const float t = devfilt[k];
          const float* __restrict s = rowsOf[size_t(k)] + x0;
          for (int i = 0; i < len; ++i) acc[i] = std::fma(t, s[i], acc[i]);
        }
        std::memcpy(o + x0, acc, sizeof(float) * size_t(len));
      }
    }
  });
}

void launchMirrored2dFilter(float* out, int outPitch, int height, int width, SourcePlane src,
                            int rows, int cols) {
  launchRows([=](int y, int columns) {
    if (y >= height) return;
    const int count = coveredColumns(columns, width);
    if (count == 0) return;
    float* o = out + size_t(y) * size_t(outPitch);
    if (rows < 1 || cols < 1) {
      std::fill(o, o + count, 0.0f);
      return;
    }
    thread_local std::vector<float> buffer, sums;
    float* acc = scratch(sums, size_t(count));
    std::fill(acc, acc + count, 0.0f);
    // Each tap row a adds its cols taps to every pixel before the next row starts: the order
    // of the per-thread sum (a outer, b inner).
    for (int a = 0; a < rows; ++a) {
      const float* row =
          src.data + size_t(mirrorIndex(y - rows / 2 + a, src.rows)) * size_t(src.pitch);
      const float* padded = padRow(buffer, row, src.width, cols / 2, count + cols - 1, mirrorIndex);
      const float* taps = devfilt + size_t(a) * size_t(cols);
      for (int b = 0; b < cols; ++b) {
        const float t = taps[b];
        const float* __restrict s = padded + b;
        for (int x = 0; x < count; ++x) acc[x] = std::fma(t, s[x], acc[x]);
      }
    }
    std::memcpy(o, acc, sizeof(float) * size_t(count));
  });
}

}  // namespace trell::gpu
