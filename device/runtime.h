// The runtime interface of trell's CPU backend: device memory with pitch, copies, memset,
// error codes with last-error semantics, synchronisation. It mirrors the GPU runtime the
// device code is written for, under the project namespace so that it never clashes with a
// real GPU runtime loaded into the same process. A CUDA build (TRELL_BACKEND_CUDA) takes the
// real runtime's names instead (device/runtime_cuda.h); the helpers at the end are the same
// for both backends.
#pragma once

#include <cstddef>

#if defined(TRELL_BACKEND_CUDA)
#include "device/runtime_cuda.h"
#else
namespace trl::device {

enum cudaError_t {
  cudaSuccess = 0,
  cudaErrorInvalidValue,
  cudaErrorMemoryAllocation,
  cudaErrorInvalidDevicePointer,
  cudaErrorInvalidPitchValue,
  cudaErrorInvalidMemcpyDirection,
  cudaErrorInvalidSymbol,
  cudaErrorInvalidConfiguration,
  cudaErrorMissingConfiguration,
  cudaErrorInvalidTexture,
  cudaErrorInvalidChannelDescriptor,
  cudaErrorInvalidResourceHandle,
  cudaErrorLaunchFailure,
};

enum cudaMemcpyKind {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
};

enum cudaFuncCache {
  cudaFuncCachePreferNone = 0,
  cudaFuncCachePreferShared = 1,
  cudaFuncCachePreferL1 = 2,
  cudaFuncCachePreferEqual = 3,
};

const char* cudaGetErrorString(cudaError_t error);

// Returns the last error recorded by a runtime call or a launch of this host thread (see
// device/work_context.h) and clears it.
cudaError_t cudaGetLastError();
// Returns the last error without clearing it.
cudaError_t cudaPeekAtLastError();

// Device memory is host memory aligned to 64 bytes, registered so that frees and copies
// through foreign pointers or past the end of an allocation are reported, not performed.
// Fresh allocations are filled with NaN bytes so that reads of unwritten memory show.
cudaError_t cudaMalloc(void** devPtr, size_t size);
// Rows are padded to a multiple of 64 bytes and always by at least one byte, so that the
// pitch never equals the row width (which would hide pitch bugs). The same width always
// gets the same pitch.
cudaError_t cudaMallocPitch(void** devPtr, size_t* pitch, size_t widthBytes, size_t height);
cudaError_t cudaFree(void* devPtr);
cudaError_t cudaMemset(void* devPtr, int value, size_t count);
cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind);
cudaError_t cudaMemcpy2D(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width,
                         size_t height, cudaMemcpyKind kind);

// Work runs synchronously on the CPU backend, so there is nothing to wait for; the call
// exists so that the device code reads as written and reports pending errors the same way.
cudaError_t cudaThreadSynchronize();
cudaError_t cudaDeviceSynchronize();

// A performance hint on a GPU; accepted and ignored here.
template <class Kernel>
cudaError_t cudaFuncSetCacheConfig(Kernel*, cudaFuncCache) {
  return cudaSuccess;
}

}  // namespace trl::device
#endif

namespace trl::device {

// Records `error` as the last error (unless it is cudaSuccess) and returns it. For use by
// the backend's own pieces (launcher, textures, BLAS).
cudaError_t recordError(cudaError_t error);

// The pitch cudaMallocPitch hands out for rows of `widthBytes` bytes.
size_t pitchForWidth(size_t widthBytes);

// Whether [ptr, ptr + bytes) lies inside one live device allocation.
bool isDeviceRange(const void* ptr, size_t bytes);

// Number of live device allocations and their total bytes (for tests and leak checks).
size_t liveAllocationCount();
size_t liveAllocationBytes();

// Fault injection for tests of the failure paths: after `allocations` more successful device
// allocations (of any thread), every further one fails with cudaErrorMemoryAllocation, until
// the next call; a negative count (the default) turns it off.
void failAllocationsAfter(long allocations);

}  // namespace trl::device
