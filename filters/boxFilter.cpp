// NFilter::boxFilterX/Y: moving averages over a window of 2r + 1 samples cut to the line, from a
// running sum and a table of reciprocals, so the cost per sample does not depend on the width.
// Along y the running sums of neighbouring columns advance together; lines run in parallel.
#include <algorithm>
#include <cstddef>
#include <vector>

#include "device/parallel.h"
#include "filters/NFilter.h"
#include "filters/distinctSource.h"

namespace {

using trl::filters::withDistinctSource;
constexpr long kParallelSamples = 1L << 15;
// Columns whose running sums advance together along y.
constexpr int kStrip = 256;

// Half window r: the window is width samples, made odd by adding one (widths below 2: r = 0).
int halfWindow(int width) {
  return width < 2 ? 0 : (width % 2 == 1 ? width : width + 1) / 2;
}

// 1/k for k = 1 .. min(2r + 1, n), each formed in double and rounded; no count exceeds that.
template <class T>
std::vector<T> reciprocals(int r, int n) {
  const long long entries = std::min<long long>(2LL * r + 1, n);
  std::vector<T> table(static_cast<std::size_t>(entries));
  for (long long k = 1; k <= entries; ++k)
    table[k - 1] = static_cast<T>(1.0 / static_cast<double>(k));
  return table;
}

// One line of n samples at in[i * stride]. The sum starts as f[0] + ... + f[min(r, n - 1)];
// after each output the sample leaving the window is subtracted, then the one entering added.
template <class T>
void boxLine(const T* in, T* out, std::ptrdiff_t stride, int n, int r, const T* inverse) {
  const int first = std::min(r, n - 1);
  T sum = in[0];
  for (int i = 1; i <= first; ++i) sum += in[i * stride];
  int count = first + 1;
  for (int p = 0; p < n; ++p) {
    out[p * stride] = inverse[count - 1] * sum;
    if (p - r >= 0) {
      sum -= in[(p - r) * stride];
      --count;
    }
    if (static_cast<long long>(p) + r + 1 < n) {
      sum += in[(p + r + 1) * stride];
      ++count;
    }
  }
}

// Columns [x0, x0 + width) of one plane of n rows: boxLine on every column at once.
template <class T>
void boxColumns(const T* in, T* out, std::ptrdiff_t stride, int width, int n, int r,
                const T* inverse) {
  T sum[kStrip];
  const int first = std::min(r, n - 1);
  for (int x = 0; x < width; ++x) sum[x] = in[x];
  for (int i = 1; i <= first; ++i) {
    const T* row = in + i * stride;
    for (int x = 0; x < width; ++x) sum[x] += row[x];
  }
  int count = first + 1;
  for (int p = 0; p < n; ++p) {
    const T scale = inverse[count - 1];
    T* o = out + p * stride;
    for (int x = 0; x < width; ++x) o[x] = scale * sum[x];
    if (p - r >= 0) {
      const T* leaving = in + (p - r) * stride;
      for (int x = 0; x < width; ++x) sum[x] -= leaving[x];
      --count;
    }
    if (static_cast<long long>(p) + r + 1 < n) {
      const T* entering = in + (p + r + 1) * stride;
      for (int x = 0; x < width; ++x) sum[x] += entering[x];
      ++count;
    }
  }
}

}  // namespace

namespace NFilter {

template <class T>
void boxFilterX(const CTensor<T>& source, CTensor<T>& result, int width) {
  withDistinctSource(source, result, [&](const T* in, T* out) {
    const int n = source.xSize();
    const int rows = source.ySize() * source.zSize();
    const int r = std::min(halfWindow(width), n);
    const std::vector<T> inverse = reciprocals<T>(r, n);
    trl::device::parallelFor(long(rows), source.size() >= kParallelSamples ? 1 : long(rows),
                             [&](long rowIndex) {
                               const int row = int(rowIndex);
                               const std::ptrdiff_t offset = static_cast<std::ptrdiff_t>(row) * n;
                               boxLine(in + offset, out + offset, 1, n, r, inverse.data());
                             });
  });
}

template <class T>
void boxFilterY(const CTensor<T>& source, CTensor<T>& result, int width) {
  withDistinctSource(source, result, [&](const T* in, T* out) {
    const int xSize = source.xSize();
    const int n = source.ySize();
    const int r = std::min(halfWindow(width), n);
    const std::vector<T> inverse = reciprocals<T>(r, n);
    const int strips = (xSize + kStrip - 1) / kStrip;
    const int items = strips * source.zSize();
    const std::ptrdiff_t planeSize = static_cast<std::ptrdiff_t>(xSize) * n;
    trl::device::parallelFor(
        long(items), source.size() >= kParallelSamples ? 1 : long(items), [&](long itemIndex) {
          const int item = int(itemIndex);
          const std::ptrdiff_t offset = (item / strips) * planeSize + (item % strips) * kStrip;
          const int columns = std::min(kStrip, xSize - (item % strips) * kStrip);
          boxColumns(in + offset, out + offset, xSize, columns, n, r, inverse.data());
        });
  });
}

template void boxFilterX<float>(const CTensor<float>&, CTensor<float>&, int);
template void boxFilterY<float>(const CTensor<float>&, CTensor<float>&, int);

}  // namespace NFilter
