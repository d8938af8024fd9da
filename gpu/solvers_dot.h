// Inner products formed inside the fused CG sweeps with exactly the value of cublasSdot over
// the whole 2 * pitch * height vector: the same fixed chunks of kDotChunk elements, each one
// sequential double sum in index order, combined in chunk order. Used only by the CPU sweeps.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "device/cublas.h"

namespace trl::solvers {

// Running sums of one sweep worker for its current chunk in each plane half.
struct DotChains {
  long uChunk = -1, vChunk = -1;
  double uSum = 0.0, vSum = 0.0;
};

// The sweeps split the rows of both planes into bands, one per worker, and visit each band's
// rows in order. A chunk whose elements all lie in one band (in one plane) is summed there,
// as the rows go by; a chunk that crosses a band or the plane boundary is summed afterwards
// from memory, in full, so its order is also exact. Pad columns are skipped in the sweeps:
// their products are +0 (the solver keeps them zero), and adding +0 to a sum that starts at +0
// never changes it.
class ChunkedDot {
 public:
  // rowWorker[y]: the band (worker) of row y, nondecreasing in y.
  ChunkedDot(int width, int height, int pitch, const std::vector<int>& rowWorker);

  // Clears the partial sums before a sweep.
  void reset();

  // Adds a . b over the in-image entries of row y of both planes (a and b point at the row
  // of the u-plane; the v-plane rows are one plane stride on) for the chunks `worker` owns.
  void addRow(int worker, DotChains& chains, int y, const float* au, const float* bu,
              const float* av, const float* bv);

  // Chunks no worker owns; sumShared(j, a, b) sums the j-th of them over whole vectors a, b.
  // With a function in place of b, fill(begin, end, out) writes b's entries [begin, end).
  size_t sharedCount() const { return shared_.size(); }
  void sumShared(size_t j, const float* a, const float* b);
  template <class Fill>
  void sumShared(size_t j, const float* a, Fill&& fill) {
    float b[kChunkLength];
    const long begin = shared_[j] * kChunkLength;
    const long end = std::min(begin + kChunkLength, length_);
    fill(begin, end, b);
    partial_[size_t(shared_[j])] = chain(a + begin, b, int(end - begin));
  }

  // The inner product, rounded to float as cublasSdot returns it.
  float total() const;

 private:
  static constexpr long kChunkLength = trl::device::kDotChunk;
  // The sequential double sum of a[k] * b[k], k < n.
  static double chain(const float* a, const float* b, int n);

  int width_, pitch_;
  long planeStride_, length_;
  std::vector<double> partial_;
  std::vector<int> owner_;  // -1 for a shared chunk
  std::vector<long> shared_;
};

}  // namespace trl::solvers
