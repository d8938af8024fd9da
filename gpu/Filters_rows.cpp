// Row-wise fast paths of the filter kernels: each output row is computed in strips of
// contiguous pixels, every pixel by the same chain of fused multiply-adds in tap order as the
// per-thread kernels, so the values are those of the plain forms bit for bit.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#endif

#include "gpu/Filters.h"
#include "gpu/Filters_paths.h"
#include "gpu/OpticalFlowGPU_conventions.h"

using namespace trl::device;

namespace trl::gpu {
namespace {

// Pixels per strip: 32 accumulators in four vector registers.
constexpr int kStrip = 32;
// Tiles of the column filter.
constexpr int kTileColumns = 128;
constexpr int kTileRows = 64;
// Padded source rows up to this many floats live on the stack.
constexpr int kLocalRow = 4096;

// out[i] = sum_k taps[k] * padded[i + k] for i < kStrip: per pixel a chain of single-rounding
// fused multiply-adds over k = 0 .. n - 1 from an accumulator of 0, as in the scalar form.
void fmaStrip(float* __restrict out, const float* __restrict padded, const float* __restrict taps,
              int n) {
#if defined(__AVX2__) && defined(__FMA__)
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  for (int k = 0; k < n; ++k) {
    const float* s = padded + k;
    const __m256 t = _mm256_broadcast_ss(taps + k);
    a0 = _mm256_fmadd_ps(t, _mm256_loadu_ps(s), a0);
    a1 = _mm256_fmadd_ps(t, _mm256_loadu_ps(s + 8), a1);
    a2 = _mm256_fmadd_ps(t, _mm256_loadu_ps(s + 16), a2);
    a3 = _mm256_fmadd_ps(t, _mm256_loadu_ps(s + 24), a3);
  }
  _mm256_storeu_ps(out, a0);
  _mm256_storeu_ps(out + 8, a1);
  _mm256_storeu_ps(out + 16, a2);
  _mm256_storeu_ps(out + 24, a3);
#else
  float acc[kStrip] = {};
  for (int k = 0; k < n; ++k)
    for (int i = 0; i < kStrip; ++i) acc[i] = std::fma(taps[k], padded[k + i], acc[i]);
  std::memcpy(out, acc, sizeof acc);
#endif
}

// out[x] = sum_k taps[k] * padded[x + k] for x < count, k ascending from an accumulator of 0.
void correlateRow(float* out, const float* padded, int count, const float* taps, int n) {
  int x0 = 0;
  for (; x0 + kStrip <= count; x0 += kStrip) fmaStrip(out + x0, padded + x0, taps, n);
  for (int x = x0; x < count; ++x) {
    float acc = 0.0f;
    for (int k = 0; k < n; ++k) acc = std::fma(taps[k], padded[x + k], acc);
    out[x] = acc;
  }
}

// A per-thread buffer of at least `n` floats, reused across rows and launches.
float* scratch(std::vector<float>& buffer, size_t n) {
  if (buffer.size() < n) buffer.resize(n);
  return buffer.data();
}

// padded[p] = row[rule(p - left)] for p < count, into `padded` (count floats).
template <class Rule>
float* padRow(float* padded, const float* row, int width, int left, int count, Rule rule) {
  int p = 0;
  const int firstInside = std::min(left, count);
  for (; p < firstInside; ++p) padded[p] = row[rule(p - left, width)];
  const int lastInside = std::min(count, left + width);
  if (lastInside > p) {
    std::memcpy(padded + p, row + (p - left), sizeof(float) * size_t(lastInside - p));
    p = lastInside;
  }
  for (; p < count; ++p) padded[p] = row[rule(p - left, width)];
  return padded;
}

// Columns a launch writes in row y: those covered by the grid and inside the image.
int coveredColumns(int columns, int width) {
  return std::max(0, std::min(columns, width));
}

// Output rows the column filter computes together: each source row loaded once serves up to
// kRowBlock outputs, which keeps the pass from being bound by loads.
constexpr int kRowBlock = 4;

// Output row q (q < M) of a block sums taps[k] * rows[q + k][i] for k = 0 .. n - 1 in that
// order, from 0, with one fused multiply-add per tap: the per-pixel chain of the kernel.
template <int M>
void columnBlock(float* const target[], const float* const rows[], const float* taps, int n,
                 int span) {
  int i = 0;
#if defined(__AVX2__) && defined(__FMA__)
  for (; i + 16 <= span; i += 16) {
    __m256 acc[M][2];
    for (int q = 0; q < M; ++q) acc[q][0] = acc[q][1] = _mm256_setzero_ps();
    for (int j = 0; j < n + M - 1; ++j) {
      const __m256 v0 = _mm256_loadu_ps(rows[j] + i);
      const __m256 v1 = _mm256_loadu_ps(rows[j] + i + 8);
      for (int q = 0; q < M; ++q) {
        const int k = j - q;
        if (k < 0 || k >= n) continue;
        const __m256 t = _mm256_broadcast_ss(taps + k);
        acc[q][0] = _mm256_fmadd_ps(t, v0, acc[q][0]);
        acc[q][1] = _mm256_fmadd_ps(t, v1, acc[q][1]);
      }
    }
    for (int q = 0; q < M; ++q) {
      _mm256_storeu_ps(target[q] + i, acc[q][0]);
      _mm256_storeu_ps(target[q] + i + 8, acc[q][1]);
    }
  }
#endif
  for (int q = 0; q < M; ++q)
    for (int x = i; x < span; ++x) {
      float acc = 0.0f;
      for (int k = 0; k < n; ++k) acc = std::fma(taps[k], rows[q + k][x], acc);
      target[q][x] = acc;
    }
}

void columnBlock(int m, float* const target[], const float* const rows[], const float* taps, int n,
                 int span) {
  switch (m) {
    case 4:
      columnBlock<4>(target, rows, taps, n, span);
      break;
    case 3:
      columnBlock<3>(target, rows, taps, n, span);
      break;
    case 2:
      columnBlock<2>(target, rows, taps, n, span);
      break;
    default:
      columnBlock<1>(target, rows, taps, n, span);
      break;
  }
}

}  // namespace

// The column filter runs over tiles of kTileColumns columns and kTileRows rows, each tile top
// to bottom, so that the source rows in use stay in the first-level cache. In place, a tile
// spans all rows and keeps the original values of the rows above the current block that are
// already overwritten in a ring (slot r % (c + kRowBlock) holds source row r).
void launchColumnFilter(float* out, int outPitch, int height, int width, SourcePlane src,
                        int tapCount) {
  // The table as it is at launch: the launching thread's (see Filters.h).
  const float* const launchTaps = launchTable(devfilt);
  LaunchConfig config;
  if (!takeLaunchConfig(config)) return;
  const int xEnd = std::min(int(config.grid.x * config.block.x), width);
  const int yEnd = std::min(int(config.grid.y * config.block.y), height);
  if (xEnd <= 0 || yEnd <= 0) return;
  const int n = std::max(tapCount, 0);
  const int c = n / 2;
  const bool inPlace = out == src.data && outPitch == src.pitch;
  const int ringRows = c + kRowBlock;
  const int tilesX = (xEnd + kTileColumns - 1) / kTileColumns;
  const int tileRows = inPlace ? yEnd : kTileRows;
  const int tilesY = (yEnd + tileRows - 1) / tileRows;
  // The pool decides from the number of pixels, as it would from the grid's threads.
  LaunchConfig tiles;
  tiles.grid = dim3(unsigned(tilesX), unsigned(tilesY), 1);
  tiles.block = dim3(unsigned(std::min(kTileColumns, xEnd)), unsigned(std::min(tileRows, yEnd)), 1);
  detail::forEachBlock(tiles, [&](long tile) {
    const int x0 = int(tile % tilesX) * kTileColumns;
    const int span = std::min(x0 + kTileColumns, xEnd) - x0;
    const int y0 = int(tile / tilesX) * tileRows;
    const int y1 = std::min(y0 + tileRows, yEnd);
    thread_local std::vector<const float*> rowBuffer;
    thread_local std::vector<float> ringBuffer, sumBuffer;
    std::vector<const float*>& rowPointers = rowBuffer;
    if (rowPointers.size() < size_t(n + kRowBlock)) rowPointers.resize(size_t(n + kRowBlock));
    const float** rows = rowPointers.data();
    float* ring = inPlace ? scratch(ringBuffer, size_t(ringRows) * kTileColumns) : nullptr;
    float* sums = inPlace ? scratch(sumBuffer, size_t(kRowBlock) * kTileColumns) : nullptr;
    for (int y = y0; y < y1; y += kRowBlock) {
      const int m = std::min(kRowBlock, y1 - y);
      for (int j = 0; j < n + m - 1; ++j) {
        const int r = clampToEdge(y - c + j, src.rows);
        rows[j] = inPlace && r < y ? ring + size_t(r % ringRows) * kTileColumns
                                   : src.data + size_t(r) * size_t(src.pitch) + x0;
      }
      float* outRows[kRowBlock];
      float* target[kRowBlock];
      for (int q = 0; q < m; ++q) {
        outRows[q] = out + size_t(y + q) * size_t(outPitch) + x0;
        target[q] = inPlace ? sums + size_t(q) * kTileColumns : outRows[q];
      }
      columnBlock(m, target, rows, launchTaps, n, span);
      if (inPlace)
        for (int q = 0; q < m; ++q) {
          std::memcpy(ring + size_t((y + q) % ringRows) * kTileColumns, outRows[q],
                      sizeof(float) * size_t(span));
          std::memcpy(outRows[q], target[q], sizeof(float) * size_t(span));
        }
    }
  });
}

void launchRowFilter(float* out, int outPitch, int height, int width, SourcePlane src,
                     int tapCount) {
  // The table as it is at launch: the launching thread's (see Filters.h).
  const float* const launchTaps = launchTable(devfilt);
  const int n = std::max(tapCount, 0);
  const int c = n / 2;
  launchRows([=](int y, int columns) {
    if (y >= height) return;
    const int count = coveredColumns(columns, width);
    if (count == 0) return;
    // Rows of ordinary images are padded on the stack; longer ones in a per-thread buffer.
    float local[kLocalRow];
    thread_local std::vector<float> rowBuffer;
    const float* row = src.data + size_t(clampToEdge(y, src.rows)) * size_t(src.pitch);
    const int needed = count + std::max(n - 1, 0);
    float* buffer = needed <= kLocalRow ? local : scratch(rowBuffer, size_t(needed));
    const float* padded = padRow(buffer, row, src.width, c, needed, clampToEdge);
    correlateRow(out + size_t(y) * size_t(outPitch), padded, count, launchTaps, n);
  });
}

void launchMirrored2dFilter(float* out, int outPitch, int height, int width, SourcePlane src,
                            int rows, int cols) {
  // The table as it is at launch: the launching thread's (see Filters.h).
  const float* const launchTaps = launchTable(devfilt);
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
      const float* padded = padRow(scratch(buffer, size_t(count + cols - 1)), row, src.width,
                                   cols / 2, count + cols - 1, mirrorIndex);
      const float* taps = launchTaps + size_t(a) * size_t(cols);
      for (int b = 0; b < cols; ++b) {
        const float t = taps[b];
        const float* __restrict s = padded + b;
        for (int x = 0; x < count; ++x) acc[x] = std::fma(t, s[x], acc[x]);
      }
    }
    std::memcpy(o, acc, sizeof(float) * size_t(count));
  });
}

}  // namespace trl::gpu
