// The runtime names of the CUDA backend: the real runtime's own, also reachable as
// trl::device::name, so that code written against the CPU backend's names (unqualified after
// `using namespace trl::device`, or qualified) finds the one runtime with no ambiguity.
// Included by device/runtime.h when the build's backend is CUDA (TRELL_BACKEND_CUDA).
#pragma once

#include <cuda_runtime.h>

namespace trl::device {

using ::cudaError_t;
using ::cudaErrorInvalidChannelDescriptor;
using ::cudaErrorInvalidConfiguration;
using ::cudaErrorInvalidDevicePointer;
using ::cudaErrorInvalidMemcpyDirection;
using ::cudaErrorInvalidPitchValue;
using ::cudaErrorInvalidResourceHandle;
using ::cudaErrorInvalidSymbol;
using ::cudaErrorInvalidTexture;
using ::cudaErrorInvalidValue;
using ::cudaErrorLaunchFailure;
using ::cudaErrorMemoryAllocation;
using ::cudaErrorMissingConfiguration;
using ::cudaSuccess;

using ::cudaMemcpyDeviceToDevice;
using ::cudaMemcpyDeviceToHost;
using ::cudaMemcpyHostToDevice;
using ::cudaMemcpyHostToHost;
using ::cudaMemcpyKind;

using ::cudaFuncCache;
using ::cudaFuncCachePreferEqual;
using ::cudaFuncCachePreferL1;
using ::cudaFuncCachePreferNone;
using ::cudaFuncCachePreferShared;

using ::cudaDeviceSynchronize;
using ::cudaFree;
using ::cudaGetErrorString;
using ::cudaGetLastError;
using ::cudaMalloc;
using ::cudaMallocPitch;
using ::cudaMemcpy;
using ::cudaMemcpy2D;
using ::cudaMemset;
using ::cudaPeekAtLastError;

// A kernel's host function is no device entry (the launcher's templated __global__ kernel is),
// so a cache preference for it has nothing to apply to on a GPU either (the runtime would
// report an invalid device function): accepted and ignored, as on the CPU backend. Host code
// (compiled by the C++ compiler, where the runtime takes only a const void*) finds this one.
template <class Kernel>
cudaError_t cudaFuncSetCacheConfig(Kernel*, cudaFuncCache) {
  return cudaSuccess;
}

// CUDA 13 has no cudaThreadSynchronize; its successor waits for the same work.
inline cudaError_t cudaThreadSynchronize() {
  return ::cudaDeviceSynchronize();
}

}  // namespace trl::device
