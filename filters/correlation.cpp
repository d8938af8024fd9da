// NFilter::filter: correlation of a CMatrix or CTensor with a CFilter kernel along x, y or z.
// Every output is sum_k w[k] f(m(p - delta + k)) in increasing k, accumulated in the element
// type from 0. Only border outputs pay for the mirror; interior outputs are computed several
// at a time with the same operation order, and lines run in parallel.
#include <algorithm>
#include <cstddef>

#include "device/parallel.h"
#include "filters/NFilter.h"
#include "filters/distinctSource.h"
#include "filters/lineMirror.h"

namespace {

using trl::filters::mirrorIndex;
using trl::filters::withDistinctSource;

// Below this many multiply-adds a call stays on the calling thread.
constexpr long kParallelWork = 1L << 16;
// Interior outputs of a row accumulated together.
constexpr int kChunk = 64;

template <class T>
struct Taps {
  const T* w;
  int size;
  int delta;
};

template <class T>
Taps<T> tapsOf(const CFilter<T>& filter) {
  return {filter.data(), filter.size(), filter.delta()};
}

template <class T>
T correlateAt(const T* in, std::ptrdiff_t stride, int n, long long p, const Taps<T>& t) {
  T sum = 0;
  for (int k = 0; k < t.size; ++k) sum += t.w[k] * in[mirrorIndex(p - t.delta + k, n) * stride];
  return sum;
}

// One row of n contiguous samples.
template <class T>
void correlateRow(const T* in, T* out, int n, const Taps<T>& t) {
  // Interior: p - delta >= 0 and p - delta + size - 1 <= n - 1.
  const long long lo = std::max<long long>(0, t.delta);
  const long long hi = std::min<long long>(n - 1, static_cast<long long>(n) - t.size + t.delta);
  if (hi < lo) {
    for (int p = 0; p < n; ++p) out[p] = correlateAt(in, 1, n, p, t);
    return;
  }
  for (int p = 0; p < lo; ++p) out[p] = correlateAt(in, 1, n, p, t);
  for (long long p0 = lo; p0 <= hi; p0 += kChunk) {
    const int count = static_cast<int>(std::min<long long>(kChunk, hi - p0 + 1));
    const T* base = in + (p0 - t.delta);
    T acc[kChunk];
    for (int j = 0; j < count; ++j) acc[j] = 0;
    for (int k = 0; k < t.size; ++k) {
      const T w = t.w[k];
      const T* src = base + k;
      for (int j = 0; j < count; ++j) acc[j] += w * src[j];
    }
    std::copy_n(acc, count, out + p0);
  }
  for (long long p = hi + 1; p < n; ++p) out[p] = correlateAt(in, 1, n, p, t);
}

// `rows` rows of xSize samples each.
template <class T>
void correlateX(const T* in, T* out, int xSize, int rows, const Taps<T>& t) {
  const bool parallel = static_cast<long>(xSize) * rows * std::max(t.size, 1) >= kParallelWork;
  trl::device::parallelFor(long(rows), parallel ? 1 : long(rows), [&](long rIndex) {
    const int r = int(rIndex);
    const std::ptrdiff_t offset = static_cast<std::ptrdiff_t>(r) * xSize;
    correlateRow(in + offset, out + offset, xSize, t);
  });
}

// Lines of `n` vectors of `width` contiguous samples each, vector i at in + i * stride: the
// columns of a plane (y) or the channels of a tensor (z). Output vector p of a line is built
// in place from the mirrored input vectors, a chunk of at most kVectorChunk samples at a time.
constexpr int kVectorChunk = 4096;

template <class T>
void correlateVectors(const T* in, T* out, int n, std::ptrdiff_t stride, int width, int lines,
                      std::ptrdiff_t lineStride, const Taps<T>& t) {
  const long chunks = (width + kVectorChunk - 1) / kVectorChunk;
  const long items = static_cast<long>(lines) * n * chunks;
  const bool parallel = static_cast<long>(lines) * n * width * std::max(t.size, 1) >= kParallelWork;
  trl::device::parallelFor(long(items), parallel ? 1 : long(items), [&](long itemIndex) {
    const long item = long(itemIndex);
    const long chunk = item % chunks;
    const int p = static_cast<int>(item / chunks % n);
    const long line = item / chunks / n;
    const long x0 = chunk * kVectorChunk;
    const int count = static_cast<int>(std::min<long>(kVectorChunk, width - x0));
    const T* lineIn = in + line * lineStride + x0;
    T* o = out + line * lineStride + p * stride + x0;
    for (int x = 0; x < count; ++x) o[x] = 0;
    for (int k = 0; k < t.size; ++k) {
      const T w = t.w[k];
      const T* src = lineIn + mirrorIndex(static_cast<long long>(p) - t.delta + k, n) * stride;
      for (int x = 0; x < count; ++x) o[x] += w * src[x];
    }
  });
}

}  // namespace

namespace NFilter {

template <class T>
void filter(const CTensor<T>& source, CTensor<T>& result, const CFilter<T>& filterX, int, int) {
  const Taps<T> t = tapsOf(filterX);
  withDistinctSource(source, result, [&](const T* in, T* out) {
    correlateX(in, out, source.xSize(), source.ySize() * source.zSize(), t);
  });
}

template <class T>
void filter(const CTensor<T>& source, CTensor<T>& result, int, const CFilter<T>& filterY, int) {
  const Taps<T> t = tapsOf(filterY);
  withDistinctSource(source, result, [&](const T* in, T* out) {
    correlateVectors(in, out, source.ySize(), source.xSize(), source.xSize(), source.zSize(),
                     static_cast<std::ptrdiff_t>(source.xSize()) * source.ySize(), t);
  });
}

template <class T>
void filter(const CTensor<T>& source, CTensor<T>& result, int, int, const CFilter<T>& filterZ) {
  const Taps<T> t = tapsOf(filterZ);
  withDistinctSource(source, result, [&](const T* in, T* out) {
    // One line of zSize channel planes, each plane a vector of xSize * ySize samples.
    const int planeSize = source.xSize() * source.ySize();
    correlateVectors(in, out, source.zSize(), planeSize, planeSize, 1, 0, t);
  });
}

template <class T>
void filter(const CMatrix<T>& source, CMatrix<T>& result, const CFilter<T>& filterX, int) {
  const Taps<T> t = tapsOf(filterX);
  withDistinctSource(source, result, [&](const T* in, T* out) {
    correlateX(in, out, source.xSize(), source.ySize(), t);
  });
}

template <class T>
void filter(const CMatrix<T>& source, CMatrix<T>& result, int, const CFilter<T>& filterY) {
  const Taps<T> t = tapsOf(filterY);
  withDistinctSource(source, result, [&](const T* in, T* out) {
    correlateVectors(in, out, source.ySize(), source.xSize(), source.xSize(), 1, 0, t);
  });
}

template void filter<float>(const CTensor<float>&, CTensor<float>&, const CFilter<float>&, int,
                            int);
template void filter<float>(const CTensor<float>&, CTensor<float>&, int, const CFilter<float>&,
                            int);
template void filter<float>(const CTensor<float>&, CTensor<float>&, int, int,
                            const CFilter<float>&);
template void filter<float>(const CMatrix<float>&, CMatrix<float>&, const CFilter<float>&, int);
template void filter<float>(const CMatrix<float>&, CMatrix<float>&, int, const CFilter<float>&);

}  // namespace NFilter
