// Chunked inner products of the fused CG sweeps.
#include "gpu/solvers_dot.h"

#include <algorithm>

#include "device/cublas.h"

namespace trl::solvers {
namespace {

constexpr long kChunk = trl::device::kDotChunk;

}  // namespace

ChunkedDot::ChunkedDot(int width, int height, int pitch, const std::vector<int>& rowWorker)
    : width_(width),
      pitch_(pitch),
      planeStride_(long(pitch) * height),
      length_(2 * long(pitch) * height) {
  const long chunks = (length_ + kChunk - 1) / kChunk;
  partial_.assign(size_t(chunks), 0.0);
  owner_.assign(size_t(chunks), -1);
  for (long c = 0; c < chunks; ++c) {
    const long begin = c * kChunk;
    const long end = std::min(begin + kChunk, length_);
    if (begin < planeStride_ && end > planeStride_) {
      shared_.push_back(c);  // spans the end of the u-plane and the start of the v-plane
      continue;
    }
    const long offset = begin < planeStride_ ? 0 : planeStride_;
    const int firstRow = int((begin - offset) / pitch);
    const int lastRow = int((end - 1 - offset) / pitch);
    if (rowWorker[size_t(firstRow)] == rowWorker[size_t(lastRow)])
      owner_[size_t(c)] = rowWorker[size_t(firstRow)];
    else
      shared_.push_back(c);
  }
}

void ChunkedDot::reset() {
  std::fill(partial_.begin(), partial_.end(), 0.0);
}

namespace {

// Pixels per block of products: enough to keep the adds busy, small enough for L1.
constexpr int kBlock = 128;

// Exact double products of float pairs (vectorised), for the chains to add in order.
void products(const float* __restrict a, const float* __restrict b, int n, double* __restrict out) {
  for (int k = 0; k < n; ++k) out[k] = double(a[k]) * double(b[k]);
}

}  // namespace

double ChunkedDot::chain(const float* a, const float* b, int n) {
  double sum = 0.0;
  double prod[kBlock];
  for (int k0 = 0; k0 < n; k0 += kBlock) {
    const int m = std::min(kBlock, n - k0);
    products(a + k0, b + k0, m, prod);
    for (int k = 0; k < m; ++k) sum += prod[k];
  }
  return sum;
}

void ChunkedDot::addRow(int worker, DotChains& chains, int y, const float* au, const float* bu,
                        const float* av, const float* bv) {
  const long u = long(y) * pitch_;
  const long v = planeStride_ + u;
  double pu[kBlock], pv[kBlock];
  // Pieces of the row inside one chunk of each plane, at most kBlock long.
  for (int x = 0; x < width_;) {
    const long cu = (u + x) / kChunk, cv = (v + x) / kChunk;
    const int end = int(std::min<long>(
        {long(width_), (cu + 1) * kChunk - u, (cv + 1) * kChunk - v, long(x) + kBlock}));
    const int n = end - x;
    const bool ownU = owner_[size_t(cu)] == worker, ownV = owner_[size_t(cv)] == worker;
    // A chain continues where this worker left it in the same chunk, else starts at +0.
    double su = chains.uChunk == cu ? chains.uSum : 0.0;
    double sv = chains.vChunk == cv ? chains.vSum : 0.0;
    if (ownU && ownV) {
      products(au + x, bu + x, n, pu);
      products(av + x, bv + x, n, pv);
      // Two independent chains side by side; each keeps its own order.
      for (int k = 0; k < n; ++k) {
        su += pu[k];
        sv += pv[k];
      }
    } else if (ownU) {
      products(au + x, bu + x, n, pu);
      for (int k = 0; k < n; ++k) su += pu[k];
    } else if (ownV) {
      products(av + x, bv + x, n, pv);
      for (int k = 0; k < n; ++k) sv += pv[k];
    }
    if (ownU) {
      chains.uChunk = cu;
      chains.uSum = su;
      partial_[size_t(cu)] = su;
    }
    if (ownV) {
      chains.vChunk = cv;
      chains.vSum = sv;
      partial_[size_t(cv)] = sv;
    }
    x = end;
  }
}

void ChunkedDot::sumShared(size_t j, const float* a, const float* b) {
  const long begin = shared_[j] * kChunk;
  const long end = std::min(begin + kChunk, length_);
  partial_[size_t(shared_[j])] = chain(a + begin, b + begin, int(end - begin));
}

float ChunkedDot::total() const {
  if (partial_.size() == 1) return float(partial_[0]);
  double sum = 0.0;
  for (double p : partial_) sum += p;
  return float(sum);
}

}  // namespace trl::solvers
