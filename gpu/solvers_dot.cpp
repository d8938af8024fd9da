// Chunked inner products of the fused CG sweeps.
#include "gpu/solvers_dot.h"

#include <algorithm>
#include <iterator>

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
  owner_.assign(size_t(chunks), 0);
  auto share = [&](long c) {
    owner_[size_t(c)] = kFirstSharedOwner - int(shared_.size());
    shared_.push_back(c);
  };
  for (long c = 0; c < chunks; ++c) {
    const long begin = c * kChunk;
    const long end = std::min(begin + kChunk, length_);
    if (begin < planeStride_ && end > planeStride_) {
      share(c);  // spans the end of the u-plane and the start of the v-plane
      continue;
    }
    const long offset = begin < planeStride_ ? 0 : planeStride_;
    const int firstRow = int((begin - offset) / pitch);
    const int lastRow = int((end - 1 - offset) / pitch);
    if (rowWorker[size_t(firstRow)] == rowWorker[size_t(lastRow)])
      owner_[size_t(c)] = rowWorker[size_t(firstRow)];
    else
      share(c);
  }
  // Entries no band writes (pads, and past the end of the vector) stay +0.
  sharedProducts_.assign(shared_.size() * size_t(kChunk), 0.0);

  // The bands that write part of each shared chunk: those whose in-image entries it holds.
  const int workers = rowWorker.empty() ? 0 : rowWorker.back() + 1;
  sharedOfWorker_.assign(size_t(workers), {});
  for (long offset : {0L, planeStride_})
    for (int y = 0; y < height; ++y) {
      const long begin = offset + long(y) * pitch;
      for (long c = begin / kChunk; c <= (begin + width - 1) / kChunk; ++c) {
        const int owner = owner_[size_t(c)];
        if (owner > kFirstSharedOwner) continue;
        std::vector<int>& list = sharedOfWorker_[size_t(rowWorker[size_t(y)])];
        const int s = kFirstSharedOwner - owner;
        if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
      }
    }
  sharedWriters_.assign(shared_.size(), 0);
  for (const std::vector<int>& list : sharedOfWorker_)
    for (int s : list) ++sharedWriters_[size_t(s)];
  sharedLeft_ = std::make_unique<std::atomic<int>[]>(shared_.size());
}

void ChunkedDot::reset() {
  std::fill(partial_.begin(), partial_.end(), 0.0);
  for (size_t s = 0; s < shared_.size(); ++s)
    sharedLeft_[s].store(sharedWriters_[s], std::memory_order_relaxed);
}

namespace {

// Exact double products of float pairs (vectorised), for the chains to add in order.
void products(const float* __restrict a, const float* __restrict b, int n, double* __restrict out) {
  for (int k = 0; k < n; ++k) out[k] = double(a[k]) * double(b[k]);
}

}  // namespace

namespace {

// Products a band keeps per plane before summing: four chunks and a row or so, so that the
// buffers of both planes stay in the core's cache.
constexpr int kPlaneCapacity = 4 * trl::device::kDotChunk + 1024;

// The calling thread's product buffers (two planes), grown once and kept for later sweeps.
double* threadBuffer(int doubles) {
  thread_local std::vector<double> buffer;
  if (buffer.size() < size_t(doubles)) buffer.assign(size_t(doubles), 0.0);
  return buffer.data();
}

// Runs a plane keeps before summing when rows are narrow (a row then adds at most three).
constexpr int kMinRunCapacity = 32;

}  // namespace

BandDot::BandDot(ChunkedDot& dot, int worker)
    : dot_(dot),
      worker_(worker),
      capacity_(std::max(kPlaneCapacity, 3 * dot.width_)),
      rowRuns_(int(dot.width_ / ChunkedDot::kChunkLength) + 2),
      runCapacity_(std::max(kMinRunCapacity, 3 * rowRuns_)),
      runs_(2 * size_t(runCapacity_)) {
  double* buffer = threadBuffer(2 * capacity_);
  u_.values = buffer;
  v_.values = buffer + capacity_;
  u_.runs = runs_.data();
  v_.runs = runs_.data() + runCapacity_;
}

BandDot::~BandDot() {
  // The shared chunks this band is the last to write are complete: their rows are summed
  // beside the band's own last runs. The release makes this band's products visible to the
  // band that sums a row; the acquire makes the others' visible to this one.
  int finished[64] = {};
  std::vector<int> heapFinished;
  int* list = finished;
  int count = 0;
  if (addedRows_) {
    const std::vector<int>& shared = dot_.sharedOfWorker_[size_t(worker_)];
    if (shared.size() > std::size(finished)) {
      heapFinished.resize(shared.size());
      list = heapFinished.data();
    }
    for (int s : shared)
      if (dot_.sharedLeft_[size_t(s)].fetch_sub(1, std::memory_order_acq_rel) == 1)
        list[count++] = s;
  }
  flush(list, count);
}

void BandDot::append(Plane& plane, long chunk, const float* a, const float* b, int n) {
  Run* last = plane.runCount > 0 ? &plane.runs[plane.runCount - 1] : nullptr;
  if (last != nullptr && last->chunk == chunk) {
    last->length += n;
  } else {
    plane.runs[plane.runCount++] = Run{chunk, plane.size, n};
  }
  products(a, b, n, plane.values + plane.size);
  plane.size += n;
}

void BandDot::addPiece(Plane& plane, long chunk, long index, const float* a, const float* b,
                       int n) {
  const int owner = dot_.owner_[size_t(chunk)];
  if (owner == worker_)
    append(plane, chunk, a, b, n);
  else if (owner <= ChunkedDot::kFirstSharedOwner)
    products(a, b, n, dot_.sharedRow(owner) + (index - chunk * ChunkedDot::kChunkLength));
}

void BandDot::addRow(int y, const float* au, const float* bu, const float* av, const float* bv) {
  addedRows_ = true;
  const int width = dot_.width_;
  // A row adds at most rowRuns_ runs and `width` products to each plane.
  if (u_.size + width > capacity_ || v_.size + width > capacity_ ||
      u_.runCount + rowRuns_ > runCapacity_ || v_.runCount + rowRuns_ > runCapacity_)
    flush();
  const long u = long(y) * dot_.pitch_;
  const long v = dot_.planeStride_ + u;
  const long chunkLength = ChunkedDot::kChunkLength;
  // Pieces of the row inside one chunk of each plane.
  for (int x = 0; x < width;) {
    const long cu = (u + x) / chunkLength, cv = (v + x) / chunkLength;
    const int end =
        int(std::min<long>({long(width), (cu + 1) * chunkLength - u, (cv + 1) * chunkLength - v}));
    addPiece(u_, cu, u + x, au + x, bu + x, end - x);
    addPiece(v_, cv, v + x, av + x, bv + x, end - x);
    x = end;
  }
}

// The eight chains stay scalar adds with their loads folded in: packed into vectors, each lane
// gathered by an insert, they measured about 8 % slower per CG iteration on one thread (the
// values are the same either way: every chain adds its products in the same order).
__attribute__((optimize("no-tree-slp-vectorize"))) void BandDot::flush(const int* finishedShared,
                                                                       int finishedCount) {
  // Every run of both planes; a plane's first run continues its chain from the last flush.
  struct Pending {
    const double* values;
    int length;
    double sum;
    long chunk;
    Plane* plane;  // set for the plane's last run, whose sum may continue
  };
  // Small rows fit on the stack; rows of many chunks take a buffer of the heap.
  constexpr int kStackPending = 2 * kMinRunCapacity + 8;
  Pending stackPending[kStackPending];
  std::vector<Pending> heapPending;
  Pending* pending = stackPending;
  if (2 * runCapacity_ + finishedCount > kStackPending) {
    heapPending.resize(2 * size_t(runCapacity_) + size_t(finishedCount));
    pending = heapPending.data();
  }
  int count = 0;
  // A shared chunk's row is its whole sum in index order, from +0.
  for (int j = 0; j < finishedCount; ++j) {
    const int s = finishedShared[j];
    pending[count++] = Pending{dot_.sharedProducts_.data() + size_t(s) * size_t(kChunk),
                               int(kChunk), 0.0, dot_.shared_[size_t(s)], nullptr};
  }
  for (Plane* plane : {&u_, &v_}) {
    for (int r = 0; r < plane->runCount; ++r) {
      const Run& run = plane->runs[r];
      const double start = r == 0 && run.chunk == plane->chainChunk ? plane->chainSum : 0.0;
      pending[count++] = Pending{plane->values + run.begin, run.length, start, run.chunk,
                                 r + 1 == plane->runCount ? plane : nullptr};
    }
  }
  // Eight chains side by side (enough to hide the latency of a double add on two add units):
  // each slot works through one run at a time and takes the next pending run when its own is
  // done. Slots without a run repeat slot 0's reads, unused.
  constexpr int kSlots = 8;
  int slotRun[kSlots];
  const double* at[kSlots];
  double sum[kSlots];
  int left[kSlots];
  int next = 0;
  auto load = [&](int slot) {
    if (next < count) {
      slotRun[slot] = next;
      at[slot] = pending[next].values;
      sum[slot] = pending[next].sum;
      left[slot] = pending[next].length;
      ++next;
    } else {
      slotRun[slot] = -1;
      at[slot] = nullptr;
      sum[slot] = 0.0;
      left[slot] = 0;
    }
  };
  for (int slot = 0; slot < kSlots; ++slot) load(slot);
  auto anyLive = [&] {
    for (int slot = 0; slot < kSlots; ++slot)
      if (slotRun[slot] >= 0) return true;
    return false;
  };
  while (anyLive()) {
    // Keep a live run in slot 0, so that empty slots have something to read.
    if (slotRun[0] < 0)
      for (int slot = 1; slot < kSlots; ++slot)
        if (slotRun[slot] >= 0) {
          std::swap(slotRun[0], slotRun[slot]);
          std::swap(at[0], at[slot]);
          std::swap(sum[0], sum[slot]);
          std::swap(left[0], left[slot]);
          break;
        }
    int step = left[0];
    for (int slot = 1; slot < kSlots; ++slot)
      if (slotRun[slot] >= 0) step = std::min(step, left[slot]);
    const double* v[kSlots];
    for (int slot = 0; slot < kSlots; ++slot) v[slot] = slotRun[slot] >= 0 ? at[slot] : at[0];
    double s0 = sum[0], s1 = sum[1], s2 = sum[2], s3 = sum[3];
    double s4 = sum[4], s5 = sum[5], s6 = sum[6], s7 = sum[7];
    const double *v0 = v[0], *v1 = v[1], *v2 = v[2], *v3 = v[3];
    const double *v4 = v[4], *v5 = v[5], *v6 = v[6], *v7 = v[7];
    for (int k = 0; k < step; ++k) {
      s0 += v0[k];
      s1 += v1[k];
      s2 += v2[k];
      s3 += v3[k];
      s4 += v4[k];
      s5 += v5[k];
      s6 += v6[k];
      s7 += v7[k];
    }
    sum[0] = s0;
    sum[1] = s1;
    sum[2] = s2;
    sum[3] = s3;
    sum[4] = s4;
    sum[5] = s5;
    sum[6] = s6;
    sum[7] = s7;
    for (int slot = 0; slot < kSlots; ++slot) {
      if (slotRun[slot] < 0) continue;
      at[slot] += step;
      left[slot] -= step;
      if (left[slot] == 0) {
        pending[slotRun[slot]].sum = sum[slot];
        load(slot);
      }
    }
  }
  for (int j = 0; j < count; ++j) {
    dot_.partial_[size_t(pending[j].chunk)] = pending[j].sum;
    if (pending[j].plane != nullptr) {
      pending[j].plane->chainChunk = pending[j].chunk;
      pending[j].plane->chainSum = pending[j].sum;
    }
  }
  for (Plane* plane : {&u_, &v_}) {
    plane->size = 0;
    plane->runCount = 0;
  }
}

float ChunkedDot::total() const {
  if (partial_.size() == 1) return float(partial_[0]);
  double sum = 0.0;
  for (double p : partial_) sum += p;
  return float(sum);
}

}  // namespace trl::solvers
