// Which device backend this build of the library has, and whether it can run here.
#pragma once

namespace trl::device {

// "cpu" or "cuda".
const char* backendName();

// What a user should know of the backend beside its name (for --version), or nullptr: a CUDA
// build has never run on a GPU.
const char* backendCaveat();

// Returns when the backend can run the method here; throws std::runtime_error with one line
// ("no usable CUDA device: <the runtime's message>") otherwise. The CPU backend always can.
void requireUsableDevice();

// Whether the CPU backend's device-access checking mode (device/access_check.h) is on:
// TRELL_CHECK_DEVICE_ACCESS is "1" (unset, empty or "0": off). Resolved once per process; any
// other value throws std::invalid_argument naming it. Never on a CUDA build.
bool deviceAccessChecked();

}  // namespace trl::device

namespace trl::device {

// Whether the CPU-only fast paths (row sweeps, GCC vector types, fused passes) run. On the CPU
// backend they do; a CUDA build runs the plain kernel forms instead, which the tests compare
// with the fast paths bit for bit on the CPU. A CPU build with TRELL_PLAIN_KERNELS, and the
// device-access checking mode (device/access_check.h), run the plain forms too: the whole
// method as a GPU would run it, on the CPU.
#if defined(TRELL_BACKEND_CUDA) || defined(TRELL_PLAIN_KERNELS)
constexpr bool hostFastPaths() {
  return false;
}
#else
inline bool hostFastPaths() {
  return !deviceAccessChecked();
}
#endif

}  // namespace trl::device
