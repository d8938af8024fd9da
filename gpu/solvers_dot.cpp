// Chunked inner products of the fused CG sweeps.
#include "gpu/solvers_dot.h"

#include <algorithm>

#include "device/cublas.h"

namespace trell::solvers {
namespace {

constexpr long kChunk = trell::device::kDotChunk;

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

void ChunkedDot::addSpan(int worker, long& chainChunk, double& chainSum, long index, const float* a,
                         const float* b, int count) {
  while (count > 0) {
    const long c = index / kChunk;
    const int n = int(std::min<long>(count, (c + 1) * kChunk - index));
    if (owner_[size_t(c)] == worker) {
      double sum = chainChunk == c ? chainSum : 0.0;
      // One sequential chain per chunk: the order is the value.
      for (int k = 0; k < n; ++k) sum += double(a[k]) * double(b[k]);
      chainChunk = c;
      chainSum = sum;
      partial_[size_t(c)] = sum;
    }
    index += n;
    a += n;
    b += n;
    count -= n;
  }
}

void ChunkedDot::addRow(int worker, DotChains& chains, int y, const float* au, const float* bu,
                        const float* av, const float* bv) {
  const long u = long(y) * pitch_;
  const long v = planeStride_ + u;
  const long cu = u / kChunk, cv = v / kChunk;
  const bool uWhole = (u + width_ - 1) / kChunk == cu && owner_[size_t(cu)] == worker;
  const bool vWhole = (v + width_ - 1) / kChunk == cv && owner_[size_t(cv)] == worker;
  if (uWhole && vWhole) {
    // The common case: both row segments inside chunks of this worker. Two independent chains
    // in one loop hide half of the add latency.
    double su = chains.uChunk == cu ? chains.uSum : 0.0;
    double sv = chains.vChunk == cv ? chains.vSum : 0.0;
    for (int x = 0; x < width_; ++x) {
      su += double(au[x]) * double(bu[x]);
      sv += double(av[x]) * double(bv[x]);
    }
    chains.uChunk = cu;
    chains.uSum = su;
    chains.vChunk = cv;
    chains.vSum = sv;
    partial_[size_t(cu)] = su;
    partial_[size_t(cv)] = sv;
    return;
  }
  addSpan(worker, chains.uChunk, chains.uSum, u, au, bu, width_);
  addSpan(worker, chains.vChunk, chains.vSum, v, av, bv, width_);
}

void ChunkedDot::sumShared(size_t j, const float* a, const float* b) {
  const long c = shared_[j];
  const long begin = c * kChunk;
  const long end = std::min(begin + kChunk, length_);
  double sum = 0.0;
  for (long i = begin; i < end; ++i) sum += double(a[i]) * double(b[i]);
  partial_[size_t(c)] = sum;
}

float ChunkedDot::total() const {
  if (partial_.size() == 1) return float(partial_[0]);
  double sum = 0.0;
  for (double p : partial_) sum += p;
  return float(sum);
}

}  // namespace trell::solvers
