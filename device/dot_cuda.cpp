// The inner product of the CUDA backend as a kernel of its own: cuBLAS's Sdot accumulates in
// single precision in an order of its own, the method's inner product in double over fixed
// chunks (device/cublas.h). One thread per chunk sums its products in order from 0 (with
// --fmad=false a product and a sum are two correctly rounded double operations, as on the
// host), and the host combines the chunks' sums in chunk order: the CPU backend's value, bit
// for bit. Compiled by nvcc in a CUDA build only.
#include <cuda_runtime.h>

#include <cstddef>
#include <vector>

#include "device/cublas.h"

namespace trl::device {
namespace {

__global__ void chunkDotKernel(long n, const float* x, long incx, long x0, const float* y,
                               long incy, long y0, long chunks, double* partial) {
  const long c = long(blockIdx.x) * blockDim.x + threadIdx.x;
  if (c >= chunks) return;
  const long begin = c * kDotChunk;
  const long end = begin + kDotChunk < n ? begin + kDotChunk : n;
  double sum = 0.0;
  for (long i = begin; i < end; ++i) sum += double(x[x0 + i * incx]) * double(y[y0 + i * incy]);
  partial[c] = sum;
}

// The chunk sums' device buffer of this host thread, grown to the largest call it has made.
double* partialBuffer(size_t chunks) {
  struct Buffer {
    double* data = nullptr;
    size_t capacity = 0;
    ~Buffer() {
      if (data != nullptr) cudaFree(data);
    }
  };
  thread_local Buffer buffer;
  if (chunks > buffer.capacity) {
    if (buffer.data != nullptr) cudaFree(buffer.data);
    buffer.data = nullptr;
    buffer.capacity = 0;
    if (cudaMalloc(reinterpret_cast<void**>(&buffer.data), chunks * sizeof(double)) != cudaSuccess)
      return nullptr;
    buffer.capacity = chunks;
  }
  return buffer.data;
}

}  // namespace

float cublasSdot(int n, const float* x, int incx, const float* y, int incy) {
  if (n <= 0) return 0.0f;
  const auto [x0, y0, chunks] = dotPartition(n, incx, incy);
  double* partial = partialBuffer(size_t(chunks));
  if (partial == nullptr) return 0.0f;  // the failed allocation is the last error
  constexpr unsigned kThreads = 128;
  chunkDotKernel<<<unsigned((chunks + kThreads - 1) / kThreads), kThreads>>>(
      long(n), x, long(incx), x0, y, long(incy), y0, chunks, partial);
  std::vector<double> sums(static_cast<size_t>(chunks));
  if (cudaMemcpy(sums.data(), partial, sums.size() * sizeof(double), cudaMemcpyDeviceToHost) !=
      cudaSuccess)
    return 0.0f;  // the failed launch or copy is the last error, for the caller's check
  return combineChunkSums(sums.data(), chunks);
}

}  // namespace trl::device
