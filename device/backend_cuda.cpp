// The CUDA backend's own pieces beside the real runtime: the device check, texture references
// as texture objects, cuBLAS's set-up, and the layer's queries (the inner product is
// device/dot_cuda.cpp).
// cuBLAS's API without cublas_v2.h, whose macros would rename our cublasSdot to cublasSdot_v2.
#include <cublas_api.h>
#include <cuda_runtime.h>

#include <stdexcept>
#include <string>

#include "device/backend.h"
#include "device/cublas.h"
#include "device/runtime.h"
#include "device/texture.h"

namespace trl::device {

const char* backendName() {
  return "cuda";
}

void requireUsableDevice() {
  int devices = 0;
  const cudaError_t error = cudaGetDeviceCount(&devices);
  if (error != cudaSuccess)
    throw std::runtime_error(std::string("no usable CUDA device: ") + cudaGetErrorString(error));
  if (devices == 0) throw std::runtime_error("no usable CUDA device: none is present");
}

const char* backendCaveat() {
  return "never run on a GPU";
}

bool deviceAccessChecked() {
  return false;
}

size_t pitchForWidth(size_t widthBytes) {
  void* probe = nullptr;
  size_t pitch = 0;
  if (cudaMallocPitch(&probe, &pitch, widthBytes, 1) != cudaSuccess) return 0;
  cudaFree(probe);
  return pitch;
}

bool isDeviceRange(const void* ptr, size_t) {
  cudaPointerAttributes attributes{};
  if (cudaPointerGetAttributes(&attributes, ptr) != cudaSuccess) {
    cudaGetLastError();
    return false;
  }
  return attributes.type == cudaMemoryTypeDevice;
}

// The real runtime keeps its own account of allocations; the fault injection is the CPU
// backend's.
size_t liveAllocationCount() {
  return 0;
}
size_t liveAllocationBytes() {
  return 0;
}
void failAllocationsAfter(long) {}

cudaError_t cudaBindTextureToArray(textureReference& tex, const cudaArray* array,
                                   const cudaChannelFormatDesc& desc) {
  tex.channelDesc = desc;
  return cudaBindTextureToArray(tex, array);
}

cudaError_t cudaBindTextureToArray(textureReference& tex, const cudaArray* array) {
  cudaUnbindTexture(tex);
  cudaArray_t handle = const_cast<cudaArray_t>(array);
  cudaChannelFormatDesc desc{};
  cudaExtent extent{};
  unsigned flags = 0;
  if (const cudaError_t e = cudaArrayGetInfo(&desc, &extent, &flags, handle); e != cudaSuccess)
    return e;
  cudaResourceDesc resource{};
  resource.resType = cudaResourceTypeArray;
  resource.res.array.array = handle;
  // Point sampling of texel centres only: the fetch forms the linear filter itself.
  cudaTextureDesc sampling{};
  sampling.addressMode[0] = sampling.addressMode[1] = cudaAddressModeClamp;
  sampling.filterMode = cudaFilterModePoint;
  sampling.readMode = cudaReadModeElementType;
  sampling.normalizedCoords = 0;
  if (const cudaError_t e = cudaCreateTextureObject(&tex.object, &resource, &sampling, nullptr);
      e != cudaSuccess)
    return e;
  tex.width = int(extent.width);
  tex.height = int(extent.height);
  return cudaSuccess;
}

cudaError_t cudaUnbindTexture(textureReference& tex) {
  if (tex.object == 0) return cudaSuccess;
  const cudaError_t e = cudaDestroyTextureObject(tex.object);
  tex.object = 0;
  tex.width = tex.height = 0;
  return e;
}

const float* hostTexels(const textureReference&, int&, int&) {
  return nullptr;
}

namespace {
cublasHandle_t blasHandle = nullptr;
}  // namespace

cublasStatus cublasInit() {
  if (blasHandle == nullptr && cublasCreate_v2(&blasHandle) != ::CUBLAS_STATUS_SUCCESS)
    return CUBLAS_STATUS_NOT_INITIALIZED;
  return CUBLAS_STATUS_SUCCESS;
}
cublasStatus cublasShutdown() {
  if (blasHandle != nullptr) cublasDestroy_v2(blasHandle);
  blasHandle = nullptr;
  return CUBLAS_STATUS_SUCCESS;
}
cublasStatus cublasGetError() {
  return CUBLAS_STATUS_SUCCESS;
}

}  // namespace trl::device
