// Deterministic inner product: the CPU backend's cublasSdot, and the host accumulation the
// CUDA backend's inner product shares with it.
#include "device/cublas.h"

#include <cstddef>
#include <vector>

#include "device/parallel.h"
#if !defined(TRELL_BACKEND_CUDA)
#include "device/access_check.h"
#endif

namespace trl::device {

#if !defined(TRELL_BACKEND_CUDA)
cublasStatus cublasInit() {
  return CUBLAS_STATUS_SUCCESS;
}
cublasStatus cublasShutdown() {
  return CUBLAS_STATUS_SUCCESS;
}
cublasStatus cublasGetError() {
  return CUBLAS_STATUS_SUCCESS;
}

float cublasSdot(int n, const float* x, int incx, const float* y, int incy) {
  const DeviceAccess access;
  return hostSdot(n, x, incx, y, incy);
}
#endif

namespace {

double chunkDot(long begin, long end, const float* x, long incx, long x0, const float* y, long incy,
                long y0) {
  double sum = 0.0;
  if (incx == 1 && incy == 1) {
    for (long i = begin; i < end; ++i) sum += double(x[i]) * double(y[i]);
  } else {
    for (long i = begin; i < end; ++i) sum += double(x[x0 + i * incx]) * double(y[y0 + i * incy]);
  }
  return sum;
}

}  // namespace

float hostSdot(int n, const float* x, int incx, const float* y, int incy) {
  if (n <= 0) return 0.0f;
  const auto [x0, y0, chunks] = dotPartition(n, incx, incy);
  if (chunks == 1) return float(chunkDot(0, n, x, incx, x0, y, incy, y0));
  std::vector<double> partial(size_t(chunks), 0.0);
  // Chunks are fixed by n alone and combined in order: the same sum on any thread count.
  parallelFor(chunks, chunks >= 8 ? 1 : chunks, [&](long c) {
    const long begin = c * kDotChunk;
    const long end = begin + kDotChunk < n ? begin + kDotChunk : n;
    partial[size_t(c)] = chunkDot(begin, end, x, incx, x0, y, incy, y0);
  });
  return combineChunkSums(partial.data(), chunks);
}

}  // namespace trl::device
