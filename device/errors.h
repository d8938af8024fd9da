// The exceptions a failed device call or checkpoint throws. Their text is the system's error
// line ("Cuda error in file '...' in line ... : ...." or "Cuda error: LABEL in file ..."),
// without a newline; where the failure ends a program, that line is what it prints.
#pragma once

#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "device/runtime.h"

namespace trl {

// Any failed device call or checkpoint other than an allocation.
class DeviceError : public std::runtime_error {
 public:
  DeviceError(const std::string& line, device::cudaError_t code)
      : std::runtime_error(line), code_(code) {}
  device::cudaError_t code() const { return code_; }

 private:
  device::cudaError_t code_;
};

// A device allocation that failed: out of memory, with std::bad_alloc's meaning, so callers
// that handle exhaustion (and Python's MemoryError) treat it as such.
class DeviceMemoryError : public std::bad_alloc {
 public:
  explicit DeviceMemoryError(std::string line) : line_(std::move(line)) {}
  const char* what() const noexcept override { return line_.c_str(); }

 private:
  std::string line_;
};

// The error line of a device failure, or nullptr when e is another exception.
inline const char* deviceFailureLine(const std::exception& e) {
  if (dynamic_cast<const DeviceError*>(&e) || dynamic_cast<const DeviceMemoryError*>(&e))
    return e.what();
  return nullptr;
}

namespace device {

// Throw the exception of a failed runtime call ("Cuda error in file '<file>' in line <line> :
// <text>.") or checkpoint ("Cuda error: <label> in file ..."): DeviceMemoryError for
// cudaErrorMemoryAllocation, DeviceError otherwise. The last error, which the failure
// recorded, is cleared first, with any launch configuration this thread left pending, so
// that a later call neither reports nor consumes them.
[[noreturn]] void throwCallFailed(const char* file, int line, cudaError_t error);
[[noreturn]] void throwCheckpointFailed(const char* label, const char* file, int line,
                                        cudaError_t error);

}  // namespace device
}  // namespace trl
