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

}  // namespace trl::device
