// Kernel launches on the CPU backend. The caller sets a configuration with cudaConfigureCall
// (grid, block, dynamic shared bytes); the kernel's host function then hands its per-thread
// or per-block work to one of the launchers below, which consume that configuration, run the
// grid to completion and return. Blocks run in parallel on the library's parallel runtime;
// small grids run on the calling thread. Every launcher covers exactly the threads of the
// configured grid. The three kernel launchers (not launchRows, which is host code on either
// backend) open device memory in the device-access checking mode (device/access_check.h).
// Under a checking order (device/thread_order.h) the blocks of a grid and the
// threads of a block between two barriers run reversed or shuffled.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "device/hd.h"
#include "device/parallel.h"
#include "device/runtime.h"
#include "device/thread_order.h"

namespace trl::device {

#if defined(TRELL_BACKEND_CUDA)
using ::dim3;
#else
struct dim3 {
  unsigned x = 1, y = 1, z = 1;
  constexpr dim3(unsigned vx = 1, unsigned vy = 1, unsigned vz = 1) : x(vx), y(vy), z(vz) {}
};
#endif

struct LaunchConfig {
  dim3 grid;
  dim3 block;
  size_t sharedBytes = 0;
};

// Limits a GPU would enforce; a configuration beyond them launches nothing.
inline constexpr unsigned kMaxThreadsPerBlock = 1024;
inline constexpr size_t kMaxSharedBytes = 48 * 1024;

// Sets the configuration the next launch on this host thread consumes. An invalid one
// (a zero extent, too many threads, too much shared memory) is recorded as
// cudaErrorInvalidConfiguration, and the next launch then runs nothing.
cudaError_t cudaConfigureCall(dim3 gridDim, dim3 blockDim, size_t sharedMem = 0, int stream = 0);

// Consumes the pending configuration. Returns false, with the error recorded, when there is
// none or it was invalid; the launch must then do nothing.
bool takeLaunchConfig(LaunchConfig& config);

// Drops this thread's pending configuration, if any: a failure that abandons a call before
// its launch leaves nothing for the next call's launch to consume.
void discardLaunchConfig();

// The fixed seed of the shuffled block order (any value; fixed so that a failure repeats).
inline constexpr std::uint64_t kBlockOrderSeed = 0x7e11;

// Grids with fewer threads than this run on the calling thread: handing out the work would
// cost more than the work.
inline constexpr size_t kInlineThreadLimit = 8192;

// Threads of the grid that one chunk of a parallel launch holds (whole blocks, at least one).
inline constexpr size_t kChunkThreads = 4096;

struct ThreadIndex {
  dim3 threadIdx, blockIdx, blockDim, gridDim;
};

// The context of one block of a kernel written in phases (below, or device/launch_cuda.h).
class BlockContext;

namespace detail {

// Runs body(blockLinearIndex) for every block, in parallel when the grid is large enough.
// Each block is independent, so the result does not depend on the partition.
template <class PerBlock>
void forEachBlock(const LaunchConfig& c, PerBlock&& body) {
  const long blocks = long(c.grid.x) * c.grid.y * c.grid.z;
  const size_t perBlock = size_t(c.block.x) * c.block.y * c.block.z;
  const long grain = size_t(blocks) * perBlock < kInlineThreadLimit
                         ? blocks
                         : long(std::max<size_t>(1, kChunkThreads / perBlock));
  const ThreadOrder order = threadOrder();
  if (order == ThreadOrder::natural) {
    parallelFor(blocks, grain, body);
    return;
  }
  const std::vector<long> blockOrder = orderedIndices(order, blocks, kBlockOrderSeed);
  parallelFor(blocks, grain, [&](long i) { body(blockOrder[size_t(i)]); });
}

// The threads of block b in the checking order of its phase-th phase, each a linear index.
inline std::vector<long> threadsInOrder(ThreadOrder order, const dim3& block, long b,
                                        unsigned phase) {
  const long threads = long(block.x) * block.y * block.z;
  return orderedIndices(order, threads, (std::uint64_t(b) << 24) ^ phase);
}

inline dim3 threadCoordinates(const dim3& block, long t) {
  return dim3(unsigned(t % block.x), unsigned((t / block.x) % block.y),
              unsigned(t / (long(block.x) * block.y)));
}

inline dim3 blockCoordinates(const LaunchConfig& c, long b) {
  return dim3(unsigned(b % c.grid.x), unsigned((b / c.grid.x) % c.grid.y),
              unsigned(b / (long(c.grid.x) * c.grid.y)));
}

// Runs body(y, columns) for every row y that grid c covers (grid.y * block.y rows, columns =
// grid.x * block.x), in bands of block.y rows on the library's pool.
template <class RowBody>
void forEachCoveredRow(const LaunchConfig& c, RowBody&& body) {
  const int columns = int(c.grid.x * c.block.x);
  const int bandRows = int(c.block.y);
  LaunchConfig bands;
  bands.grid = dim3(1, c.grid.y, 1);
  bands.block = dim3(c.grid.x * c.block.x, c.block.y, 1);
  forEachBlock(bands, [&](long band) {
    const int y0 = int(band) * bandRows;
    for (int y = y0; y < y0 + bandRows; ++y) body(y, columns);
  });
}

}  // namespace detail

// Runs body(y, columns) for every row y of the configured grid's coverage, on the host in
// either backend: for the CPU's row-wise fast paths whose threads would each compute one pixel
// of that row. The body writes exactly the covered pixels of row y (those with x < columns,
// clipped to the image).
template <class RowBody>
void launchRows(RowBody&& body) {
  LaunchConfig c;
  if (!takeLaunchConfig(c)) return;
  detail::forEachCoveredRow(c, body);
}

}  // namespace trl::device

#if defined(TRELL_BACKEND_CUDA)
#include "device/launch_cuda.h"
#else
#include "device/access_check.h"

namespace trl::device {

namespace detail {

// Dynamic shared memory of the block running on this worker thread (64-byte aligned).
void* sharedBuffer(size_t bytes);

// Runs body(const ThreadIndex&) once for every thread of grid c.
template <class Body>
void runThreads(const LaunchConfig& c, Body&& body) {
  const ThreadOrder order = threadOrder();
  forEachBlock(c, [&](long b) {
    ThreadIndex t{dim3(0, 0, 0), blockCoordinates(c, b), c.block, c.grid};
    if (order != ThreadOrder::natural) {
      for (long i : threadsInOrder(order, c.block, b, 0)) {
        t.threadIdx = threadCoordinates(c.block, i);
        body(t);
      }
      return;
    }
    for (unsigned z = 0; z < c.block.z; ++z)
      for (unsigned y = 0; y < c.block.y; ++y)
        for (unsigned x = 0; x < c.block.x; ++x) {
          t.threadIdx = dim3(x, y, z);
          body(t);
        }
  });
}

}  // namespace detail

// Runs body(const ThreadIndex&) once for every thread of the configured grid.
template <class Body>
void launchThreads(Body&& body) {
  LaunchConfig c;
  if (!takeLaunchConfig(c)) return;
  const DeviceAccess access;
  detail::runThreads(c, body);
}

// Runs body(x, y) for every thread of a two-dimensional grid (grid.z = block.z = 1), with
// x = blockIdx.x * blockDim.x + threadIdx.x and y likewise: the per-pixel form of a kernel
// that does not use its block or thread indices otherwise. Whole rows of the covered area
// run as one loop along x, so that the body vectorises over contiguous memory.
template <class Body>
void launchPixels(Body&& body) {
  LaunchConfig c;
  if (!takeLaunchConfig(c)) return;
  const DeviceAccess access;
  if (threadOrder() != ThreadOrder::natural) {
    // The grid as a GPU runs it, blocks and threads in the checking order.
    detail::runThreads(c, [&](const ThreadIndex& t) {
      body(int(t.blockIdx.x * t.blockDim.x + t.threadIdx.x),
           int(t.blockIdx.y * t.blockDim.y + t.threadIdx.y));
    });
    return;
  }
  // Per-pixel kernels ignore z: a deeper grid would only repeat the same writes.
  detail::forEachCoveredRow(c, [&](int y, int columns) {
    for (int x = 0; x < columns; ++x) body(x, y);
  });
}

// Context of one block of a kernel written in phases. Each call of forEachThread is one
// phase: it runs the given function for every thread of the block, and its end is the
// barrier. Values a thread carries from one phase to the next live in per-thread arrays of
// the block (indexed by linearThread).
class BlockContext {
 public:
  BlockContext(const LaunchConfig& c, long linearBlock, void* shared)
      : blockIdx(detail::blockCoordinates(c, linearBlock)),
        blockDim(c.block),
        gridDim(c.grid),
        shared_(shared),
        linearBlock_(linearBlock),
        order_(threadOrder()) {}

  const dim3 blockIdx, blockDim, gridDim;

  // The launch's dynamic shared memory.
  template <class T>
  T* shared() const {
    return static_cast<T*>(shared_);
  }

  int threadCount() const { return int(blockDim.x * blockDim.y * blockDim.z); }

  static int linearThread(const dim3& t, const dim3& blockDim) {
    return int((t.z * blockDim.y + t.y) * blockDim.x + t.x);
  }

  // One phase: f(threadIdx) for every thread, in order x fastest (or in the checking order,
  // a new one for every phase).
  template <class F>
  void forEachThread(F&& f) const {
    if (order_ != ThreadOrder::natural) {
      for (long i : detail::threadsInOrder(order_, blockDim, linearBlock_, ++phase_))
        f(detail::threadCoordinates(blockDim, i));
      return;
    }
    for (unsigned z = 0; z < blockDim.z; ++z)
      for (unsigned y = 0; y < blockDim.y; ++y)
        for (unsigned x = 0; x < blockDim.x; ++x) f(dim3(x, y, z));
  }

 private:
  void* shared_;
  long linearBlock_;
  ThreadOrder order_;
  mutable unsigned phase_ = 0;
};

// Runs body(BlockContext&) once for every block of the configured grid.
template <class Body>
void launchBlocks(Body&& body) {
  LaunchConfig c;
  if (!takeLaunchConfig(c)) return;
  const DeviceAccess access;
  detail::forEachBlock(c, [&](long b) {
    BlockContext block(c, b, detail::sharedBuffer(c.sharedBytes));
    body(block);
  });
}

}  // namespace trl::device
#endif
