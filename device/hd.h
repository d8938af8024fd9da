// Marks functions that hold the per-pixel (or per-block) work of a kernel. Under a CUDA
// compiler they become host-and-device functions; on the CPU backend the macro is empty,
// so the same function serves the launcher of device/ and any future GPU build.
#pragma once

#if defined(__CUDACC__)
#define TRELL_HD __host__ __device__
#else
#define TRELL_HD
#endif

// Declares block state that every thread of a block shares (a phase's results that others read
// after the barrier), one declaration per use: TRELL_BLOCK_SHARED(int count). In device code a
// __shared__ variable; on the CPU backend, where one loop runs the block's threads, an ordinary
// value-initialised local.
#if defined(__CUDA_ARCH__)
#define TRELL_BLOCK_SHARED(declaration) __shared__ declaration
#else
#define TRELL_BLOCK_SHARED(declaration) \
  declaration {}
#endif
