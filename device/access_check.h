// The device-access checking mode of the CPU backend (TRELL_CHECK_DEVICE_ACCESS=1). On the CPU
// device memory is host memory, so host code that reads or writes it directly works here and
// faults on a GPU. In this mode device memory (allocations and arrays) comes from one reserved
// region that a thread cannot touch except while it runs a kernel launch, a copy, a memset or
// the inner product: such a host access then faults at its line. The mode runs the plain kernel
// forms, as a GPU build does (device/backend.h), and every loop on the calling thread
// (device/parallel.h), so that a launch's work is done by the thread that opened the region.
// It needs memory protection keys (x86 pkeys), and ends the process with a line where they are
// missing.
#pragma once

#include <cstddef>

#include "device/backend.h"

namespace trl::device {

// Whether the mode is on: deviceAccessChecked() (device/backend.h).

// The backing of device allocations and arrays: `bytes` (a multiple of 64) of host memory
// aligned to 64 bytes, or in the mode of the region (page-aligned, inaccessible); nullptr when
// there is none. freeDeviceBytes gives back what allocateDeviceBytes handed out.
void* allocateDeviceBytes(size_t bytes);
void freeDeviceBytes(void* p);

// Whether [p, p + bytes) touches the region (so is device memory, whatever a copy's direction
// claims). Always false outside the mode.
bool inCheckedRegion(const void* p, size_t bytes);

// Opens device memory to the calling thread for the object's lifetime in the mode (nothing
// otherwise): the work of a launch, a copy or the inner product. Objects may nest.
class DeviceAccess {
 public:
  DeviceAccess();
  ~DeviceAccess();
  DeviceAccess(const DeviceAccess&) = delete;
  DeviceAccess& operator=(const DeviceAccess&) = delete;

 private:
  bool checked_;
};

}  // namespace trl::device
