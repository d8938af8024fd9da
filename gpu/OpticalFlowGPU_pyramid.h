// Pyramid resampling on device planes: the exact area reduction (plain, or weighted by a
// weight plane), the bilinear enlargement through tex_im, and the host reference
// downsampleCPU. Fast CPU paths sit beside the per-pixel reference forms and give the same
// values bit for bit.
#pragma once

#include <algorithm>

#include "device/launch.h"

// Host entry of the reduction: configures the standard launch over the output and runs the
// weighted kernel when `weight` is not null, the plain one otherwise. Neither synchronises
// nor checks; the caller tests at its checkpoint.
void downsample(float* in, int inHeight, int inWidth, int inPitch, float* out, int outHeight,
                int outWidth, int outPitch, float* weight);

// Area average over the footprint [x fx, (x+1) fx) x [y fy, (y+1) fy) of each output pixel,
// divided by the nominal area fx fy. The last integer is not read.
void downsample_kernel(float* in, int inHeight, int inWidth, int inPitch, float* out, int outHeight,
                       int outWidth, int outPitch, int);
// Weighted form: the footprint's pixels with weight > 0 contribute m a v to the numerator
// and m a to the denominator (a the overlap area); out = num / den, NaN where no pixel has a
// positive weight. The last integer is not read.
void downsample_kernel(float* in, int inHeight, int inWidth, int inPitch, float* out, int outHeight,
                       int outWidth, int outPitch, float* weight, int);

// Host entry of the enlargement: out (height x width) samples in (inHeight x inWidth)
// bilinearly at (x / scale, y / scale), borders replicated. Synchronises and checks
// ("Inteprolation"); a failure ends the process.
void gInterpolate(float* out, int height, int width, int pitch, float* in, int inHeight,
                  int inWidth, int inPitch, float scale);

// One linear tex_im fetch per output pixel at (x / scale + 0.5, y / scale + 0.5). The three
// source extents are passed but not read.
void interpolate_kernel(float* out, int height, int width, int pitch, int inHeight, int inWidth,
                        int inPitch, float scale);

// Host reference on packed host planes, channel by channel: a row sweep into a scratch plane
// of height x outWidth, a column sweep into out, then every value times
// (outHeight outWidth) / (height width). The sweeps integrate exactly over each target's
// interval for any positive ratio, so equal or larger target sizes are handled as well.
void downsampleCPU(float* in, int height, int width, float* out, int outHeight, int outWidth,
                   int channels);

namespace trl::gpu {

// Consumes the pending launch configuration the way a per-pixel kernel does and yields the
// part of width x height its grid covers. Returns false (the error recorded, nothing to
// run) when there is no valid configuration.
inline bool takeCoveredExtent(int width, int height, int& columns, int& rows) {
  trl::device::LaunchConfig c;
  if (!trl::device::takeLaunchConfig(c)) return false;
  columns = int(std::min<long>(width, long(c.grid.x) * long(c.block.x)));
  rows = int(std::min<long>(height, long(c.grid.y) * long(c.block.y)));
  return columns > 0 && rows > 0;
}

// downsample of `count` planes of one layout into `count` outputs of one layout, all with the
// same weight plane (or none): each output gets the values downsample gives it, in one pass over
// the inputs that forms the footprints' weights once for all of them.
void downsamplePlanes(float* const* in, int count, int inHeight, int inWidth, int inPitch,
                      float* const* out, int outHeight, int outWidth, int outPitch, float* weight);

// Runs rowBody(y) for y in [0, rows), rows in parallel when there is enough work (`work` in
// pixel-sized steps). Rows write disjoint outputs, so the result does not depend on the
// partition; rows are handed out in small chunks so that a thread that is descheduled on a
// busy machine holds up little.
template <class RowBody>
void forEachRow(int rows, long work, RowBody&& rowBody) {
  const long grain = work < long(trl::device::kInlineThreadLimit) ? rows : 1;
  trl::device::parallelFor(rows, grain, [&](long y) { rowBody(int(y)); });
}

// The reduction with the per-pixel work written literally, one launch thread per output
// pixel: the reference that downsample_kernel's table-driven path is tested against.
void downsamplePixelwise_kernel(float* in, int inHeight, int inWidth, int inPitch, float* out,
                                int outHeight, int outWidth, int outPitch);
void downsamplePixelwise_kernel(float* in, int inHeight, int inWidth, int inPitch, float* out,
                                int outHeight, int outWidth, int outPitch, float* weight);

// The enlargement exactly as the texture path does it: copy into an array, bind tex_im with
// linear filtering and clamp addressing, launch interpolate_kernel, check, unbind, free.
// gInterpolate samples the source plane directly with the same rule and gives the same out.
void gInterpolateTexture(float* out, int height, int width, int pitch, float* in, int inHeight,
                         int inWidth, int inPitch, float scale);

// Fast form of interpolate_kernel that reads the source plane directly (no array); covers
// the pending launch configuration like any kernel.
void interpolateDirect_kernel(float* out, int height, int width, int pitch, const float* in,
                              int inHeight, int inWidth, int inPitch, float scale);

}  // namespace trl::gpu
