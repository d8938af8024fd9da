// The solver unit's three texture references. Each starts unnormalised, with point
// filtering, clamp addressing and one 32-bit float channel; every user sets the filter and
// address modes it needs right before binding. Only tex_im is ever bound and read. They are
// per host thread, like the constant tables (gpu/Filters.h), so that the two directions of a
// call, each on a host thread of its own, never bind, read or unbind each other's: a kernel
// reads the reference of the thread that launches it, taken at the launch.
// Also: the linear, clamped fetch rule applied to a pitched plane directly, for fast paths
// that skip the array copy and must give the fetch's values bit for bit.
#pragma once

#include <cmath>
#include <cstddef>

#include "device/hd.h"
#include "device/texture.h"

extern thread_local trl::device::texture<float, 2, trl::device::cudaReadModeElementType> tex_im;
extern thread_local trl::device::texture<float, 2, trl::device::cudaReadModeElementType> tex_frame1;
extern thread_local trl::device::texture<float, 2, trl::device::cudaReadModeElementType> tex_frame2;

namespace trl::gpu {

// Sets linear filtering and clamp addressing in x and y on tex_im, as the enlargement and
// the warp do before binding; the coordinates stay unnormalised.
void setLinearClamp(trl::device::textureReference& tex);

// Texel index after clamp addressing, formed on the float value as the fetch forms it: NaN
// and values below 0 give 0, values at or past n - 1 give n - 1.
TRELL_HD inline int clampTexelIndex(float i, int n) {
  if (!(i > 0.0f)) return 0;
  const float last = float(n - 1);
  if (i >= last) return n - 1;
  return int(i);
}

// The linear fetch at unnormalised (X, Y) from a plane of `rows` x `width` texels with row
// stride `pitch`: xb = X - 0.5, i = floor(xb), alpha = xb - i (and likewise in y), the four
// neighbours clamped to the plane, weighted and summed in the fetch's order in single
// precision. Gives exactly the value of a linear tex_im fetch of the same texels.
TRELL_HD inline float linearFetch(const float* plane, int pitch, int width, int rows, float X,
                                  float Y) {
  const float xb = X - 0.5f;
  const float yb = Y - 0.5f;
  const float fi = std::floor(xb);
  const float fj = std::floor(yb);
  const float alpha = xb - fi;
  const float beta = yb - fj;
  const int i0 = clampTexelIndex(fi, width);
  const int i1 = clampTexelIndex(fi + 1.0f, width);
  const float* r0 = plane + size_t(clampTexelIndex(fj, rows)) * size_t(pitch);
  const float* r1 = plane + size_t(clampTexelIndex(fj + 1.0f, rows)) * size_t(pitch);
  return (1.0f - alpha) * (1.0f - beta) * r0[i0] + alpha * (1.0f - beta) * r0[i1] +
         (1.0f - alpha) * beta * r1[i0] + alpha * beta * r1[i1];
}

}  // namespace trl::gpu
