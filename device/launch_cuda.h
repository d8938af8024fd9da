// Kernel launches of the CUDA backend: the launchers of device/launch.h, each a templated
// __global__ kernel that runs the kernel's TRELL_HD body once per GPU thread of the configured
// grid (the CPU backend runs the same bodies as loops). A block's dynamic shared memory is the
// launch's extern __shared__ buffer, and a phase of a block kernel ends with __syncthreads().
// Included by device/launch.h when the build's backend is CUDA; only sources compiled by nvcc
// launch kernels, so the launchers exist only there.
#pragma once

#if defined(__CUDACC__)

namespace trl::device {

// Context of one block of a kernel written in phases (see device/launch.h): on a GPU every
// thread runs the block's body, each phase runs the given function for the calling thread
// only, and the barrier ends it. Values a block shares (across its threads) live in shared
// memory: the launch's dynamic buffer, or block state declared TRELL_BLOCK_SHARED.
class BlockContext {
 public:
  TRELL_HD explicit BlockContext(void* shared)
#if defined(__CUDA_ARCH__)
      : blockIdx(::blockIdx),
        blockDim(::blockDim),
        gridDim(::gridDim),
        shared_(shared){}
#else
      : shared_(shared) {
  }
#endif

        const dim3 blockIdx,
        blockDim,
        gridDim;

  template <class T>
  TRELL_HD T* shared() const {
    return static_cast<T*>(shared_);
  }

  TRELL_HD int threadCount() const {
    return int(blockDim.x * blockDim.y * blockDim.z);
  }

  TRELL_HD static int linearThread(const dim3& t, const dim3& blockDim) {
    return int((t.z * blockDim.y + t.y) * blockDim.x + t.x);
  }

  // One phase for the calling thread; every thread of the block reaches each barrier, so a
  // block body must call forEachThread the same number of times in all its threads.
  template <class F>
  TRELL_HD void forEachThread(F&& f) const {
#if defined(__CUDA_ARCH__)
    f(dim3(::threadIdx.x, ::threadIdx.y, ::threadIdx.z));
    __syncthreads();
#else
    (void)f;  // block kernels run only on the device
#endif
  }

 private:
  void* shared_;
};

namespace detail {

template <class Body>
__global__ void pixelKernel(Body body) {
  body(int(blockIdx.x * blockDim.x + threadIdx.x), int(blockIdx.y * blockDim.y + threadIdx.y));
}

template <class Body>
__global__ void threadKernel(Body body) {
  const ThreadIndex t{
      dim3(threadIdx.x, threadIdx.y, threadIdx.z), dim3(blockIdx.x, blockIdx.y, blockIdx.z),
      dim3(blockDim.x, blockDim.y, blockDim.z), dim3(gridDim.x, gridDim.y, gridDim.z)};
  body(t);
}

template <class Body>
__global__ void blockKernel(Body body) {
  extern __shared__ __align__(64) unsigned char sharedBytes[];
  BlockContext block(sharedBytes);
  body(block);
}

}  // namespace detail

// The same entries as the CPU backend's; each consumes the pending configuration (nothing
// runs when there is none or it is invalid, the error recorded) and launches on the default
// stream, where a launch failure becomes the runtime's last error.
template <class Body>
void launchPixels(Body body) {
  LaunchConfig c;
  if (!takeLaunchConfig(c)) return;
  detail::pixelKernel<<<c.grid, c.block, c.sharedBytes>>>(body);
}

template <class Body>
void launchThreads(Body body) {
  LaunchConfig c;
  if (!takeLaunchConfig(c)) return;
  detail::threadKernel<<<c.grid, c.block, c.sharedBytes>>>(body);
}

template <class Body>
void launchBlocks(Body body) {
  LaunchConfig c;
  if (!takeLaunchConfig(c)) return;
  detail::blockKernel<<<c.grid, c.block, c.sharedBytes>>>(body);
}

}  // namespace trl::device

#endif
