// The inner product of the backend's BLAS, in the legacy interface the solvers use.
// Products accumulate in double over fixed chunks combined in a fixed order, so the value
// never depends on the number of threads.
#pragma once

namespace trl::device {

enum cublasStatus { CUBLAS_STATUS_SUCCESS = 0, CUBLAS_STATUS_NOT_INITIALIZED = 1 };

cublasStatus cublasInit();
cublasStatus cublasShutdown();
cublasStatus cublasGetError();

// sum over i < n of x[i*incx] * y[i*incy] (negative increments start from the far end, as in
// BLAS), accumulated in double and rounded to float; 0 for n <= 0.
float cublasSdot(int n, const float* x, int incx, const float* y, int incy);

// cublasSdot's value over vectors in host memory: the CPU backend's inner product.
float hostSdot(int n, const float* x, int incx, const float* y, int incy);

// Elements per chunk of the partition. Public so that fused paths elsewhere can reproduce
// the same value.
inline constexpr int kDotChunk = 4096;

// The partition of an inner product of n > 0 elements: the first element used of each vector
// (with a negative increment it is at (1 - n) * inc, as in BLAS) and the number of chunks.
struct DotPartition {
  long x0, y0, chunks;
};
inline DotPartition dotPartition(int n, int incx, int incy) {
  return DotPartition{incx < 0 ? long(1 - n) * incx : 0, incy < 0 ? long(1 - n) * incy : 0,
                      (long(n) + kDotChunk - 1) / kDotChunk};
}

// The chunks' double sums combined in chunk order (a single chunk's sum as it is), rounded to
// float: the same value on any thread count.
inline float combineChunkSums(const double* sums, long chunks) {
  if (chunks == 1) return float(sums[0]);
  double sum = 0.0;
  for (long c = 0; c < chunks; ++c) sum += sums[c];
  return float(sum);
}

}  // namespace trl::device
