// Inner products formed inside the fused CG sweeps with exactly the value of cublasSdot over
// the whole 2 * pitch * height vector: the same fixed chunks of kDotChunk elements, each one
// sequential double sum in index order, combined in chunk order. Used only by the CPU sweeps.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "device/cublas.h"

namespace trl::solvers {

// The sweeps split the rows of both planes into bands, one per worker, and visit each band's
// rows in order. A chunk whose elements all lie in one band (in one plane) is summed by that
// band (BandDot). A chunk that crosses a band or the plane boundary is shared: each band writes
// the exact double products of its part of it into the chunk's product row, and the last of
// its bands to finish adds the row in index order beside its own last sums, so its order is
// also exact (which band that is depends on timing, the value does not). Pad columns are
// skipped in the sweeps: their products are +0 (the solver keeps them zero, and the product
// rows hold +0 there), and adding +0 to a sum that starts at +0 never changes it.
class ChunkedDot {
 public:
  // rowWorker[y]: the band (worker) of row y, nondecreasing in y.
  ChunkedDot(int width, int height, int pitch, const std::vector<int>& rowWorker);

  // Clears the partial sums before a sweep.
  void reset();

  // The inner product, rounded to float as cublasSdot returns it; call once every band of the
  // sweep is done.
  float total() const;

 private:
  friend class BandDot;
  static constexpr long kChunkLength = trl::device::kDotChunk;
  // Owner of a shared chunk in owner_: its product row is -(owner + 2).
  static constexpr int kFirstSharedOwner = -2;
  double* sharedRow(int owner) {
    return sharedProducts_.data() + size_t(kFirstSharedOwner - owner) * size_t(kChunkLength);
  }

  int width_, pitch_;
  long planeStride_, length_;
  std::vector<double> partial_;
  std::vector<int> owner_;  // the band of an owned chunk, or the product row of a shared one
  std::vector<long> shared_;
  std::vector<double> sharedProducts_;  // kChunkLength per shared chunk, +0 at pad entries
  // Per shared chunk: the bands that write part of it, and of those the ones not yet done in
  // the current sweep. Per band: the shared chunks it writes part of.
  std::vector<int> sharedWriters_;
  std::unique_ptr<std::atomic<int>[]> sharedLeft_;
  std::vector<std::vector<int>> sharedOfWorker_;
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
  // the u-plane; the v-plane row is one plane stride on), for the chunks this band owns. A band
  // is given all its rows or none.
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
  // The products of n entries of `chunk` from vector index `index` on: kept for this band's
  // sum when it owns the chunk, written into the chunk's product row when it is shared.
  void addPiece(Plane& plane, long chunk, long index, const float* a, const float* b, int n);
  // Sums the buffered runs and, on the band's last flush, the product rows of the shared chunks
  // (indices into ChunkedDot::shared_) it finished last.
  void flush(const int* finishedShared = nullptr, int finishedCount = 0);

  ChunkedDot& dot_;
  int worker_;
  int capacity_;
  // Runs one row can add to a plane, and the runs a plane's buffer holds (at least three rows'
  // worth: a row of width w crosses up to w / kDotChunk + 2 chunks).
  int rowRuns_, runCapacity_;
  std::vector<Run> runs_;  // both planes' runs, runCapacity_ each
  Plane u_, v_;
  bool addedRows_ = false;
};

}  // namespace trl::solvers
