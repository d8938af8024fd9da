// Conventions shared by every device stage: the launch shape, the checking helpers for
// runtime calls and launch checkpoints, the process-wide timing accumulators, the scalar
// helpers compiled for host and device, and the element-wise kernels on pitched planes.
#pragma once

#include <sys/time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "device/device.h"
#include "gpu/OpticalFlowGPU_progress.h"

// ---- Launch shape -------------------------------------------------------------------------
// Pixel kernels run 16 x 16 blocks over ceil(width/16) x ceil(height/16) blocks; the host
// forms the block counts as (n + 15) >> 4 in unsigned arithmetic.
inline constexpr int kBlockSide = 16;

inline trl::device::dim3 pixelBlock() {
  return trl::device::dim3(16, 16, 1);
}
inline trl::device::dim3 pixelGrid(int width, int height) {
  return trl::device::dim3((unsigned(width) + 15u) >> 4, (unsigned(height) + 15u) >> 4, 1);
}

// ---- Device failures ----------------------------------------------------------------------
// A failed runtime call throws with the line "Cuda error in file '<file>' in line <line> :
// <text>." and a failed checkpoint with "Cuda error: <label> in file '<file>' in line <line> :
// <text>." (device/errors.h): trl::DeviceMemoryError (a std::bad_alloc) for an allocation
// that failed, trl::DeviceError otherwise. The last error is cleared first. Everything the
// failing call holds is released by its owners as the exception leaves.
[[noreturn]] void cudaCallFailed(const char* file, int line, trl::device::cudaError_t error);
[[noreturn]] void cudaCheckpointFailed(const char* label, const char* file, int line,
                                       trl::device::cudaError_t error);
// Runs work; a device failure that leaves it prints its line on standard error and ends the
// process with status 1 (the entry points without options keep that behaviour).
void exitOnDeviceFailure(const std::function<void()>& work);
// Examines the last runtime error (clearing it) and throws if there is one.
inline void cudaCheckpoint(const char* label, const char* file, int line) {
  const trl::device::cudaError_t error = trl::device::cudaGetLastError();
  if (error != trl::device::cudaSuccess) cudaCheckpointFailed(label, file, line, error);
}

// Wraps a runtime call that returns an error code.
#define CUDA_SAFE_CALL(call)                                 \
  do {                                                       \
    const trl::device::cudaError_t trellCallError_ = (call); \
    if (trellCallError_ != trl::device::cudaSuccess)         \
      cudaCallFailed(__FILE__, __LINE__, trellCallError_);   \
  } while (0)

// A checkpoint after one or more launches, named by `label`.
#define CUT_CHECK_ERROR(label) cudaCheckpoint((label), __FILE__, __LINE__)

// ---- Timing accumulators ------------------------------------------------------------------
// Wall-clock stamps (gettimeofday) and accumulators in milliseconds. The accumulators are
// process-wide, start at 0 when the library is loaded and are never reset; stages synchronise
// before taking a finish stamp. The stamps belong to the thread that takes them, so that two
// flow computations running side by side never read each other's.
#define TRELL_DECLARE_TIMER(name)            \
  extern thread_local timeval start_##name;  \
  extern thread_local timeval finish_##name; \
  extern double timer_##name;
TRELL_DECLARE_TIMER(filter)
TRELL_DECLARE_TIMER(memcpy1)
TRELL_DECLARE_TIMER(HOG)
TRELL_DECLARE_TIMER(var)
TRELL_DECLARE_TIMER(total)
TRELL_DECLARE_TIMER(memcpy)
TRELL_DECLARE_TIMER(down)
TRELL_DECLARE_TIMER(interp_warp)
TRELL_DECLARE_TIMER(makematrix)
TRELL_DECLARE_TIMER(solver)
TRELL_DECLARE_TIMER(hogc)
TRELL_DECLARE_TIMER(hogmatch)
#undef TRELL_DECLARE_TIMER

// Milliseconds between two stamps: (s1 - s0) * 1000.0 + (us1 - us0) * 0.001 in double.
inline double elapsedMilliseconds(const timeval& start, const timeval& finish) {
  return double(finish.tv_sec - start.tv_sec) * 1000.0 +
         double(finish.tv_usec - start.tv_usec) * 0.001;
}

// Adds one measurement to an accumulator, e.g. addElapsed(timer_down, start_down, finish_down);
// kept in the calling thread's run record while there is one (OpticalFlowGPU_progress.h).
inline void addElapsed(double& accumulator, const timeval& start, const timeval& finish) {
  if (trl::gpu::RunRecord* record = trl::gpu::currentRunRecord())
    record->add(accumulator, elapsedMilliseconds(start, finish));
  else
    accumulator += elapsedMilliseconds(start, finish);
}

// Takes a stamp.
inline void stamp(timeval& t) {
  gettimeofday(&t, nullptr);
}

// ---- Scalar helpers (host and device) -----------------------------------------------------
TRELL_HD inline float sqr(float x) {
  return x * x;
}

// exp(-x^2 / (2 sigma^2)) / sigma: the exponential in single precision, the scaling by
// 1/sigma in double, rounded to float. No 1/sqrt(2 pi) factor.
TRELL_HD inline float gauss(float x, float sigma) {
  const float e = std::exp(-(x * x) / (2.0f * sigma * sigma));
  return float(double(e) * (1.0 / double(sigma)));
}

// -x * exp(-x^2 / (2 sigma^2)), unnormalised.
TRELL_HD inline float gauss_derivative(float x, float sigma) {
  return -x * std::exp(-(x * x) / (2.0f * sigma * sigma));
}

// sqrt(x^2 + 1e-6): the square in single precision, sum and root in double.
TRELL_HD inline float psi(float x) {
  return float(std::sqrt(double(x * x) + 1e-6));
}

// In-place inverse of the row-major 2 x 2 matrix m[0] m[1] / m[2] m[3]. No guard for det = 0.
TRELL_HD inline void invertMatrix2x2(float* m) {
  const float det = m[0] * m[3] - m[1] * m[2];
  const float a = m[0], b = m[1], c = m[2], d = m[3];
  m[0] = d / det;
  m[1] = -b / det;
  m[2] = -c / det;
  m[3] = a / det;
}

// out = a * b for row-major 2 x 2 matrices; out may alias a or b.
TRELL_HD inline void multMatrix2x2(float* out, const float* a, const float* b) {
  const float r0 = a[0] * b[0] + a[1] * b[2];
  const float r1 = a[0] * b[1] + a[1] * b[3];
  const float r2 = a[2] * b[0] + a[3] * b[2];
  const float r3 = a[2] * b[1] + a[3] * b[3];
  out[0] = r0;
  out[1] = r1;
  out[2] = r2;
  out[3] = r3;
}

// ---- Element-wise kernels -----------------------------------------------------------------
// One thread per pixel of height x width at index i = y * pitch + x (a whole stack with
// height multiplied by the plane count); the columns width..pitch-1 are never touched. The
// caller configures the launch (pixelGrid, pixelBlock) right before each call.
void Add_kernel(float* a, float* b, int height, int width, int pitch);               // a += b
void Diff_kernel(float* out, float* a, float* b, int height, int width, int pitch);  // a - b
void Mult_kernel(float* out, float* a, float* b, int height, int width, int pitch);  // a * b
void Scale_kernel(float* a, int height, int width, int pitch, float factor);         // a *= f
void setValue_kernel(float* a, int height, int width, int pitch, float value);       // a = v
// a = lower if a < lower; then upper if the result > upper.
void Bound_kernel(float* a, float lower, float upper, int height, int width, int pitch);
// a = sqrt(a + 1e-6) and a = 1 / sqrt(a + 1e-6), both in double, rounded to float.
void Psi_kernel(float* a, int height, int width, int pitch);
void normalize_kernel(float* a, int height, int width, int pitch);
