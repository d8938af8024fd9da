// Inner products formed inside the fused CG sweeps with exactly the value of cublasSdot over
// the whole 2 * pitch * height vector: the same fixed chunks of kDotChunk elements, each one
// sequential double sum in index order, combined in chunk order. Used only by the CPU sweeps.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "device/cublas.h"

namespace trl::solvers {

// The sweeps split the rows of both planes into bands, one per worker, and visit each band's
// rows in order. A chunk whose elements all lie in one band (in one plane) is summed by that
// band (BandDot); a chunk that crosses a band or the plane boundary is summed afterwards from
// memory, in full, so its order is also exact. Pad columns are skipped in the sweeps: their
// products are +0 (the solver keeps them zero), and adding +0 to a sum that starts at +0 never
// changes it.
class ChunkedDot {
 public:
  // rowWorker[y]: the band (worker) of row y, nondecreasing in y.
  ChunkedDot(int width, int height, int pitch, const std::vector<int>& rowWorker);

  // Clears the partial sums before a sweep.
  void reset();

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
  friend class BandDot;
  static constexpr long kChunkLength = trl::device::kDotChunk;
  // The sequential double sum of a[k] * b[k], k < n.
  static double chain(const float* a, const float* b, int n);

  int width_, pitch_;
  long planeStride_, length_;
  std::vector<double> partial_;
  std::vector<int> owner_;  // -1 for a shared chunk
  std::vector<long> shared_;
};

// One band's share of a ChunkedDot: the exact products of the rows it is given are kept per
// plane in a buffer of the calling thread and summed in groups of chunks side by side (each
// chunk's chain keeps its own order), so the adds of several chunks overlap. The last sums
// are written when the band is done (destructor).
class BandDot {
 public:
  BandDot(ChunkedDot& dot, int worker);
  ~BandDot();
  BandDot(const BandDot&) = delete;
  BandDot& operator=(const BandDot&) = delete;

  // Adds a . b over the in-image entries of row y of both planes (a and b point at the row of
  // the u-plane; the v-plane row is one plane stride on), for the chunks this band owns.
  void addRow(int y, const float* au, const float* bu, const float* av, const float* bv);

 private:
  // Consecutive products of one chunk in a plane's buffer.
  struct Run {
    long chunk;
    int begin, length;
  };
  struct Plane {
    double* values;
    int size = 0;
    Run* runs;
    int runCount = 0;
    long chainChunk = -1;  // the chunk whose sum continues into the next flush, and its sum
    double chainSum = 0.0;
  };

  void append(Plane& plane, long chunk, const float* a, const float* b, int n);
  void flush();

  ChunkedDot& dot_;
  int worker_;
  int capacity_;
  // Runs one row can add to a plane, and the runs a plane's buffer holds (at least three rows'
  // worth: a row of width w crosses up to w / kDotChunk + 2 chunks).
  int rowRuns_, runCapacity_;
  std::vector<Run> runs_;  // both planes' runs, runCapacity_ each
  Plane u_, v_;
};

}  // namespace trl::solvers
