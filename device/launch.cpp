// Launch configuration state and per-worker shared memory of the CPU backend.
#include "device/launch.h"

#include <cstdlib>
#include <memory>

#include "device/thread_order.h"

namespace trl::device {
namespace {

struct Pending {
  bool present = false;
  bool valid = false;
  LaunchConfig config;
};

// Each host thread issues its own launches, as with one default stream per thread.
thread_local Pending pending;

bool validConfiguration(const dim3& grid, const dim3& block, size_t sharedMem) {
  if (grid.x == 0 || grid.y == 0 || grid.z == 0) return false;
  if (block.x == 0 || block.y == 0 || block.z == 0) return false;
  if (grid.y > 65535 || grid.z > 65535 || grid.x > 0x7fffffffu) return false;
  if (block.x > 1024 || block.y > 1024 || block.z > 64) return false;
  if (size_t(block.x) * block.y * block.z > kMaxThreadsPerBlock) return false;
  return sharedMem <= kMaxSharedBytes;
}

struct AlignedFree {
  void operator()(void* p) const { std::free(p); }
};

}  // namespace

cudaError_t cudaConfigureCall(dim3 gridDim, dim3 blockDim, size_t sharedMem, int /*stream*/) {
  pending.present = true;
  pending.valid = validConfiguration(gridDim, blockDim, sharedMem);
  pending.config = LaunchConfig{gridDim, blockDim, sharedMem};
  if (!pending.valid) return recordError(cudaErrorInvalidConfiguration);
  return cudaSuccess;
}

bool takeLaunchConfig(LaunchConfig& config) {
  if (!pending.present) {
    recordError(cudaErrorMissingConfiguration);
    return false;
  }
  pending.present = false;
  // Resolves the checking order (and any error of its variable) on the launching thread,
  // before a worker needs it.
  threadOrder();
  if (!pending.valid) {
    recordError(cudaErrorInvalidConfiguration);
    return false;
  }
  config = pending.config;
  return true;
}

void discardLaunchConfig() {
  pending.present = false;
}

#if !defined(TRELL_BACKEND_CUDA)
namespace detail {

void* sharedBuffer(size_t bytes) {
  // One buffer per worker thread, grown to the largest launch it has run; a block's shared
  // memory is not initialised, as on a GPU.
  thread_local std::unique_ptr<void, AlignedFree> buffer;
  thread_local size_t capacity = 0;
  if (bytes > capacity) {
    capacity = (bytes + 63) / 64 * 64;
    buffer.reset(std::aligned_alloc(64, capacity));
  }
  return buffer.get();
}

}  // namespace detail
#endif
}  // namespace trl::device
