// Which device backend this build of the library has, and whether it can run here.
#pragma once

namespace trl::device {

// "cpu" or "cuda".
const char* backendName();

// Returns when the backend can run the method here; throws std::runtime_error with one line
// ("no usable CUDA device: <the runtime's message>") otherwise. The CPU backend always can.
void requireUsableDevice();

}  // namespace trl::device

namespace trl::device {

// Whether the CPU-only fast paths (row sweeps, GCC vector types, fused passes) run. On the CPU
// backend they do; a CUDA build runs the plain kernel forms instead, which the tests compare
// with the fast paths bit for bit on the CPU. A CPU build with TRELL_PLAIN_KERNELS runs the
// plain forms too: the whole method as a GPU would run it, on the CPU.
#if defined(TRELL_BACKEND_CUDA) || defined(TRELL_PLAIN_KERNELS)
inline constexpr bool kHostFastPaths = false;
#else
inline constexpr bool kHostFastPaths = true;
#endif

}  // namespace trl::device
