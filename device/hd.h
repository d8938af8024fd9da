// Marks functions that hold the per-pixel (or per-block) work of a kernel. Under a CUDA
// compiler they become host-and-device functions; on the CPU backend the macro is empty,
// so the same function serves the launcher of device/ and any future GPU build.
#pragma once

#if defined(__CUDACC__)
#define TRELL_HD __host__ __device__
#else
#define TRELL_HD
#endif
