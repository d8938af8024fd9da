// Backward warping of a plane stack by a flow field: every pixel of the first image receives
// the second image's bilinear value at its displaced position, with a mask of where that
// position fell inside the image (elsewhere the first image's own value is kept).
#pragma once

// out := second warped by (u, v); mask := 1 inside, 0 outside. out, second and first are
// stacks of `channels` planes; mask, u and v single planes; all share `pitch`. Synchronises
// and checks ("warp over"); a failure ends the process. Three and one channels are the
// system's cases; any other positive count warps every plane by the same rule.
void gWarpMotion(float* out, float* u, float* v, float* second, float* first, int channels,
                 float* mask, int height, int width, int pitch);

// Per-pixel kernels sampling the second image through tex_im, bound to a width x
// (height channels) array holding its planes stacked: channel c at (xw + 0.5, yw + c height
// + 0.5). Positions with xw < 0, xw > width - 1, yw < 0 or yw > height - 1 are outside.
void warp_motion_kernel(float* out, float* first, float* mask, int height, int width, int pitch,
                        float* u, float* v);
void warp_motion_1chan_kernel(float* out, float* first, float* mask, int height, int width,
                              int pitch, float* u, float* v);

namespace trl::gpu {

// The warp exactly as the texture path does it: stack the second image into an array, bind
// tex_im with linear filtering and clamp addressing, launch the kernel for the channel
// count, check, unbind, free. gWarpMotion samples the second image's planes directly with
// the same rule and gives the same out and mask.
void gWarpMotionTexture(float* out, float* u, float* v, float* second, float* first, int channels,
                        float* mask, int height, int width, int pitch);

// The texture kernel for any channel count (3 and 1 are warp_motion_kernel and
// warp_motion_1chan_kernel).
void warpMotionChannels_kernel(float* out, float* first, float* mask, int height, int width,
                               int pitch, float* u, float* v, int channels);

// Fast form reading the second image's planes in place; covers the pending configuration.
void warpMotionDirect_kernel(float* out, const float* second, float* first, float* mask, int height,
                             int width, int pitch, float* u, float* v, int channels);

}  // namespace trl::gpu
