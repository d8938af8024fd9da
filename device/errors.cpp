// Last-error state (per host thread, see device/work_context.h) and error texts of the CPU
// backend.
#include "device/errors.h"

#include <atomic>
#include <string>
#include <utility>

#include "device/launch.h"
#include "device/runtime.h"
#include "device/work_context.h"

namespace trl::device {

// Keeps the most recent device failure until it is read, and turns failures into exceptions. A
// failing call passes its code through recordError, which stores it and hands it back to be
// returned in the same statement. Success is not stored, so a later good call leaves an earlier
// failure in place, while a second failure replaces the first. The two throwing functions build
// their text and share throwFailure for the cleanup and the choice of exception type.
cudaError_t recordError(cudaError_t error) {
  if (error != cudaSuccess) currentErrorState().last.store(error, std::memory_order_relaxed);
  return error;
}

#if !defined(TRELL_BACKEND_CUDA)
// The CPU backend's runtime calls (a CUDA build has the real runtime's).
cudaError_t cudaGetLastError() {
  // Reading and resetting are one atomic step, so an error stored at the same moment is either
  // returned here or kept for the next call.
  return static_cast<cudaError_t>(currentErrorState().last.exchange(cudaSuccess));
}

cudaError_t cudaPeekAtLastError() {
  return static_cast<cudaError_t>(currentErrorState().last.load());
}

const char* cudaGetErrorString(cudaError_t error) {
  switch (error) {
    case cudaSuccess:
      return "no error";
    case cudaErrorInvalidValue:
      return "invalid argument";
    case cudaErrorMemoryAllocation:
      return "out of memory";
    case cudaErrorInvalidDevicePointer:
      return "invalid device pointer";
    case cudaErrorInvalidPitchValue:
      return "invalid pitch argument";
    case cudaErrorInvalidMemcpyDirection:
      return "invalid copy direction for memcpy";
    case cudaErrorInvalidSymbol:
      return "invalid device symbol";
    case cudaErrorInvalidConfiguration:
      return "invalid configuration argument";
    case cudaErrorMissingConfiguration:
      return "kernel launched without a configuration";
    case cudaErrorInvalidTexture:
      return "invalid texture reference";
    case cudaErrorInvalidChannelDescriptor:
      return "invalid channel descriptor";
    case cudaErrorInvalidResourceHandle:
      return "invalid resource handle";
    case cudaErrorLaunchFailure:
      return "unspecified launch failure";
  }
  // Reached by a value without a case above, so the text appended to an error line is not null.
  return "unrecognized error code";
}

// The launchers return only after the whole grid has run, which leaves nothing to wait for.
cudaError_t cudaThreadSynchronize() {
  return cudaSuccess;
}
cudaError_t cudaDeviceSynchronize() {
  return cudaSuccess;
}
#endif

namespace {

[[noreturn]] void throwFailure(std::string line, cudaError_t error) {
  // The code to report was passed in by value, so clearing the stored one loses nothing.
  cudaGetLastError();
  discardLaunchConfig();
  // DeviceMemoryError derives from std::bad_alloc and not from DeviceError, so a handler for
  // DeviceError alone does not catch it.
  if (error == cudaErrorMemoryAllocation) throw trl::DeviceMemoryError(std::move(line));
  throw trl::DeviceError(line, error);
}

}  // namespace

void throwCallFailed(const char* file, int line, cudaError_t error) {
  throwFailure("Cuda error in file '" + std::string(file) + "' in line " + std::to_string(line) +
                   " : " + cudaGetErrorString(error) + ".",
               error);
}

void throwCheckpointFailed(const char* label, const char* file, int line, cudaError_t error) {
  throwFailure("Cuda error: " + std::string(label) + " in file '" + file + "' in line " +
                   std::to_string(line) + " : " + cudaGetErrorString(error) + ".",
               error);
}

}  // namespace trl::device
