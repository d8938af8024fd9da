// NFilter::recursiveSmoothX/Y: the recursive Gaussian run over every row or column of a
// CMatrix or of every channel plane of a CTensor. Lines are independent, so they are filtered
// side by side (columns directly, rows through a transposed block) and blocks run in parallel;
// no value depends on the partition or on the number of threads.

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "device/parallel.h"
#include "filters/NFilter.h"
#include "filters/recursiveSmoothLines.h"

namespace {

using trl::filters::kMaxLanes;
using trl::filters::RecursiveCoefficients;
using trl::filters::recursiveCoefficients;
using trl::filters::recursiveSmoothLanes;

// Rows of one transposed block along x, and columns of one strip along y.
constexpr int kRowsPerBlock = 64;
constexpr int kColumnsPerStrip = kMaxLanes;
// Below this many samples a call stays on the calling thread.
constexpr long kParallelSamples = 1L << 15;

static_assert(kRowsPerBlock <= kMaxLanes && kColumnsPerStrip <= kMaxLanes);

bool smoothable(float sigma) {
  return sigma > 0 && std::isfinite(sigma);
}

// dst[x * dstStride + l] = src[l * srcStride + x] for l < rows, x < cols: moves values only.
void transpose(const float* src, std::ptrdiff_t srcStride, float* dst, std::ptrdiff_t dstStride,
               int rows, int cols) {
  int l0 = 0;
#if defined(__AVX2__)
  // 8 x 8 tiles through registers; the rest element by element.
  for (; l0 + 8 <= rows; l0 += 8) {
    int x0 = 0;
    for (; x0 + 8 <= cols; x0 += 8) {
      const float* s = src + l0 * srcStride + x0;
      __m256 r[8], t[8], u[8];
      for (int j = 0; j < 8; ++j) r[j] = _mm256_loadu_ps(s + j * srcStride);
      for (int j = 0; j < 4; ++j) {
        t[2 * j] = _mm256_unpacklo_ps(r[2 * j], r[2 * j + 1]);
        t[2 * j + 1] = _mm256_unpackhi_ps(r[2 * j], r[2 * j + 1]);
      }
      for (int j = 0; j < 2; ++j) {
        u[4 * j + 0] = _mm256_shuffle_ps(t[4 * j], t[4 * j + 2], _MM_SHUFFLE(1, 0, 1, 0));
        u[4 * j + 1] = _mm256_shuffle_ps(t[4 * j], t[4 * j + 2], _MM_SHUFFLE(3, 2, 3, 2));
        u[4 * j + 2] = _mm256_shuffle_ps(t[4 * j + 1], t[4 * j + 3], _MM_SHUFFLE(1, 0, 1, 0));
        u[4 * j + 3] = _mm256_shuffle_ps(t[4 * j + 1], t[4 * j + 3], _MM_SHUFFLE(3, 2, 3, 2));
      }
      float* d = dst + x0 * dstStride + l0;
      for (int j = 0; j < 4; ++j) {
        _mm256_storeu_ps(d + j * dstStride, _mm256_permute2f128_ps(u[j], u[j + 4], 0x20));
        _mm256_storeu_ps(d + (j + 4) * dstStride, _mm256_permute2f128_ps(u[j], u[j + 4], 0x31));
      }
    }
    for (int l = l0; l < l0 + 8; ++l)
      for (int x = x0; x < cols; ++x) dst[x * dstStride + l] = src[l * srcStride + x];
  }
#endif
  for (int l = l0; l < rows; ++l)
    for (int x = 0; x < cols; ++x) dst[x * dstStride + l] = src[l * srcStride + x];
}

// Scratch of at least `count` floats for the calling thread, not cleared. A chunk of a
// smoothing pass runs no nested parallel work, so one buffer per thread is enough.
float* threadScratch(std::size_t count) {
  thread_local std::vector<float> scratch;
  if (scratch.size() < count) scratch.resize(count);
  return scratch.data();
}

// Filters `rows` rows of xSize samples that follow each other without gaps.
void smoothRows(float* data, int xSize, int rows, float sigma) {
  if (xSize < 2 || rows <= 0 || !smoothable(sigma)) return;
  const RecursiveCoefficients c = recursiveCoefficients(sigma);
  const int blockRows = std::min(kRowsPerBlock, rows);
  const int blocks = (rows + blockRows - 1) / blockRows;
  const bool parallel = static_cast<long>(xSize) * rows >= kParallelSamples && blocks > 1;
  // Per chunk: the transposed block and the causal pass's outputs.
  const std::size_t perBlock = static_cast<std::size_t>(xSize) * blockRows;
  trl::device::parallelForChunks(blocks, parallel ? 1 : blocks, [&](long begin, long end) {
    float* block = threadScratch(2 * perBlock);
    float* causal = block + perBlock;
    for (long b = begin; b < end; ++b) {
      const int row0 = int(b) * blockRows;
      const int lanes = std::min(blockRows, rows - row0);
      float* first = data + static_cast<std::ptrdiff_t>(row0) * xSize;
      // block[x * lanes + l] = row l of the block at x
      transpose(first, xSize, block, lanes, lanes, xSize);
      recursiveSmoothLanes(block, xSize, lanes, lanes, c, causal);
      transpose(block, lanes, first, xSize, xSize, lanes);
    }
  });
}

// Filters every column of `planes` planes of xSize x ySize samples.
void smoothColumns(float* data, int xSize, int ySize, int planes, float sigma) {
  if (ySize < 2 || xSize <= 0 || planes <= 0 || !smoothable(sigma)) return;
  const RecursiveCoefficients c = recursiveCoefficients(sigma);
  const int stripColumns = std::min(kColumnsPerStrip, xSize);
  const int strips = (xSize + stripColumns - 1) / stripColumns;
  const int items = strips * planes;
  const bool parallel = static_cast<long>(xSize) * ySize * planes >= kParallelSamples && items > 1;
  const std::size_t perStrip = static_cast<std::size_t>(ySize) * stripColumns;
  const std::ptrdiff_t planeSize = static_cast<std::ptrdiff_t>(xSize) * ySize;
  trl::device::parallelForChunks(items, parallel ? 1 : items, [&](long begin, long end) {
    float* causal = threadScratch(perStrip);
    for (long item = begin; item < end; ++item) {
      const int z = int(item) / strips;
      const int x0 = (int(item) % strips) * stripColumns;
      const int lanes = std::min(stripColumns, xSize - x0);
      recursiveSmoothLanes(data + z * planeSize + x0, ySize, xSize, lanes, c, causal);
    }
  });
}

}  // namespace

namespace NFilter {

template <class T>
void recursiveSmoothX(CMatrix<T>& image, float sigma) {
  smoothRows(image.data(), image.xSize(), image.ySize(), sigma);
}

template <class T>
void recursiveSmoothY(CMatrix<T>& image, float sigma) {
  smoothColumns(image.data(), image.xSize(), image.ySize(), 1, sigma);
}

template <class T>
void recursiveSmoothX(CTensor<T>& image, float sigma) {
  // The rows of all planes follow each other: ySize * zSize independent rows.
  smoothRows(image.data(), image.xSize(), image.ySize() * image.zSize(), sigma);
}

template <class T>
void recursiveSmoothY(CTensor<T>& image, float sigma) {
  smoothColumns(image.data(), image.xSize(), image.ySize(), image.zSize(), sigma);
}

template void recursiveSmoothX<float>(CMatrix<float>&, float);
template void recursiveSmoothY<float>(CMatrix<float>&, float);
template void recursiveSmoothX<float>(CTensor<float>&, float);
template void recursiveSmoothY<float>(CTensor<float>&, float);

}  // namespace NFilter
