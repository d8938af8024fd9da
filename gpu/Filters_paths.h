// Internal pieces of the filters: the border rules, the row-wise fast paths that every
// filter kernel runs on the CPU backend, and the plain forms of the kernels (tiles in shared
// memory, texture fetches) that the fast paths are tested against bit for bit.
#pragma once

#include "device/device.h"

namespace trl::gpu {

// Clamp to edge: the index of the nearest sample inside [0, n).
TRELL_HD inline int clampToEdge(int i, int n) {
  return i < 0 ? 0 : (i >= n ? n - 1 : i);
}

// Mirror without repeating the edge sample: m(v) = |v| if |v| < n - 1, else 2n - 2 - |v| (so
// -1 reads 1 and n reads n - 2). Applied as a reflection with period 2n - 2, so that a filter
// wider than the image still reads inside it; the same values wherever the radius fits.
TRELL_HD inline int mirrorIndex(int v, int n) {
  if (n <= 1) return 0;
  const long period = 2L * n - 2;
  long m = v < 0 ? -long(v) : long(v);
  m %= period;
  return int(m < n ? m : period - m);
}

// A source plane read with a border rule: `rows` rows of `width` samples, row stride `pitch`.
struct SourcePlane {
  const float* data;
  int pitch;
  int width;
  int rows;
};

// Fast paths. Each consumes the pending launch configuration and writes out(x, y) for every
// covered pixel with x < width, y < height (outPitch floats per row of out). Taps are read
// from devfilt in order; each output is a chain of fused multiply-adds starting from 0:
//   row filter    out(x, y) = sum_k taps[k] * src(clamp(x - c + k), clamp(y))
//   column filter out(x, y) = sum_k taps[k] * src(clamp(x), clamp(y - c + k))
// with c = tapCount / 2 and k = 0 .. tapCount - 1. The row filter buffers each source row, so
// it may run in place; the column filter may not.
void launchRowFilter(float* out, int outPitch, int height, int width, SourcePlane src,
                     int tapCount);
void launchColumnFilter(float* out, int outPitch, int height, int width, SourcePlane src,
                        int tapCount);
// out(x, y) = sum over a (outer), b (inner) of taps[a * cols + b] *
//             src(mirror(x - cols/2 + b), mirror(y - rows/2 + a)); 0 when rows or cols < 1.
void launchMirrored2dFilter(float* out, int outPitch, int height, int width, SourcePlane src,
                            int rows, int cols);

// Uploads `count` taps to devfilt; more than the table holds ends the process.
void uploadTaps(const float* taps, size_t count);

// A texture array holding a copy of a plane (pitch in floats), bound to tex_im with point
// filtering, unnormalised coordinates and clamp addressing. The destructor synchronises,
// unbinds tex_im and frees the array. Every runtime call is checked (fatal on failure).
class BoundTextureCopy {
 public:
  BoundTextureCopy(const float* plane, int height, int width, int pitchFloats,
                   trl::device::cudaMemcpyKind kind);
  ~BoundTextureCopy();
  BoundTextureCopy(const BoundTextureCopy&) = delete;
  BoundTextureCopy& operator=(const BoundTextureCopy&) = delete;
  // Copies a plane of the same size into the array again.
  void refill(const float* plane, int height, int width, int pitchFloats,
              trl::device::cudaMemcpyKind kind);

 private:
  trl::device::cudaArray* array_ = nullptr;
};

// Plain forms, as a GPU runs them.
// The small kernels with their shared tiles (replicated borders; mirrored for XY). They
// need r = tapCount / 2 <= 16 and a block of 16 x 16 threads.
void convolveXsmallTiled_kernel(float* out, float* in, int height, int width, int pitch,
                                int tapCount);
void convolveYsmallTiled_kernel(float* out, float* in, int height, int width, int pitch,
                                int tapCount);
void convolveXYsmallTiled_kernel(float* out, float* in, int height, int width, int pitch, int rows,
                                 int cols);
// Convolve2dSep_kernel (pitched) with one tex2D fetch per tap, whatever tex_im's modes.
void Convolve2dSepFetch_kernel(float* out, int height, int width, int pitch, int tapCount,
                               char direction);

}  // namespace trl::gpu
