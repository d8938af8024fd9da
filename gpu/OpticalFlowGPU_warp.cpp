// Warping of the second image onto the grid of the first by the current flow. The texture
// path stacks the second image into an array read through tex_im; the path the system runs
// applies the same fetch rule to the stacked planes in place, with the same values.
#include "gpu/OpticalFlowGPU_warp.h"

#include <cstdint>

#include "device/device.h"
#include "gpu/OpticalFlowGPU_conventions.h"
#include "gpu/OpticalFlowGPU_pyramid.h"
#include "gpu/OpticalFlowGPU_textures.h"

using namespace trell::device;

namespace {

// Pixel (x, y) moves to (xw, yw) = (x + u, y + v). Inside the image (the bounds 0 and
// width - 1, height - 1 themselves included) channel c takes sample(xw + 0.5, yw + c height
// + 0.5), the bilinear value of channel c at (xw, yw) in the stacked planes: an inside row
// position never reaches the next channel with a nonzero weight. Outside, the first image's
// own value is kept so that the data term's difference vanishes there.
template <class Sample>
TRELL_HD inline void warpPixel(int x, int y, float* out, const float* first, float* mask,
                               int height, int width, int pitch, const float* u, const float* v,
                               int channels, const Sample& sample) {
  if (x >= width || y >= height) return;
  const int i = y * pitch + x;
  const int planeStride = pitch * height;
  const float xw = float(x) + u[i];
  const float yw = float(y) + v[i];
  if (xw < 0.0f || xw > float(width - 1) || yw < 0.0f || yw > float(height - 1)) {
    mask[i] = 0.0f;
    for (int c = 0; c < channels; ++c) out[i + c * planeStride] = first[i + c * planeStride];
    return;
  }
  mask[i] = 1.0f;
  for (int c = 0; c < channels; ++c)
    out[i + c * planeStride] = sample(xw + 0.5f, (yw + float(c * height)) + 0.5f);
}

struct TextureSample {
  float operator()(float X, float Y) const { return tex2D(tex_im, X, Y); }
};

// Reads texel (i, j) of the stacked array straight from the pitched planes.
struct PlaneSample {
  const float* planes;
  int pitch, width, rows;
  float operator()(float X, float Y) const {
    return trell::gpu::linearFetch(planes, pitch, width, rows, X, Y);
  }
};

void launchTextureWarp(float* out, float* first, float* mask, int height, int width, int pitch,
                       float* u, float* v, int channels) {
  launchPixels([=](int x, int y) {
    warpPixel(x, y, out, first, mask, height, width, pitch, u, v, channels, TextureSample{});
  });
}

bool overlaps(const float* a, size_t aCount, const float* b, size_t bCount) {
  const auto pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
  return pa < pb + bCount * sizeof(float) && pb < pa + aCount * sizeof(float);
}

}  // namespace

void warp_motion_kernel(float* out, float* first, float* mask, int height, int width, int pitch,
                        float* u, float* v) {
  launchTextureWarp(out, first, mask, height, width, pitch, u, v, 3);
}

void warp_motion_1chan_kernel(float* out, float* first, float* mask, int height, int width,
                              int pitch, float* u, float* v) {
  launchTextureWarp(out, first, mask, height, width, pitch, u, v, 1);
}

void gWarpMotion(float* out, float* u, float* v, float* second, float* first, int channels,
                 float* mask, int height, int width, int pitch) {
  // The direct path needs what the array copy would have checked (positive extents, rows
  // inside the pitch, the stack inside device memory) and an out that does not overlap the
  // second image (the copy made that safe). Otherwise the texture path runs and reports.
  const bool sized = channels > 0 && height > 0 && width > 0 && width <= pitch;
  const size_t span = sized ? size_t(height) * size_t(channels - 1) * size_t(pitch) +
                                  size_t(height - 1) * size_t(pitch) + size_t(width)
                            : 0;
  if (!sized || !isDeviceRange(second, span * sizeof(float)) || overlaps(out, span, second, span)) {
    trell::gpu::gWarpMotionTexture(out, u, v, second, first, channels, mask, height, width, pitch);
    return;
  }
  trell::gpu::setLinearClamp(tex_im);
  if (cudaConfigureCall(pixelGrid(width, height), pixelBlock()) == cudaSuccess)
    trell::gpu::warpMotionDirect_kernel(out, second, first, mask, height, width, pitch, u, v,
                                        channels);
  cudaThreadSynchronize();
  CUT_CHECK_ERROR("warp over");
  cudaUnbindTexture(tex_im);
}

namespace trell::gpu {

void gWarpMotionTexture(float* out, float* u, float* v, float* second, float* first, int channels,
                        float* mask, int height, int width, int pitch) {
  // A stack of no planes has nothing to warp and no mask to give: a caller's error.
  if (channels <= 0) CUDA_SAFE_CALL(cudaErrorInvalidValue);
  cudaChannelFormatDesc desc = cudaCreateChannelDesc(32, 0, 0, 0, cudaChannelFormatKindFloat);
  cudaArray* array = nullptr;
  CUDA_SAFE_CALL(cudaMallocArray(&array, &desc, size_t(width), size_t(height) * size_t(channels)));
  setLinearClamp(tex_im);
  cudaChannelFormatDesc arrayDesc;
  if (cudaGetChannelDesc(&arrayDesc, array) == cudaSuccess)
    cudaBindTextureToArray(tex_im, array, arrayDesc);
  CUDA_SAFE_CALL(cudaMemcpy2DToArray(array, 0, 0, second, size_t(pitch) * sizeof(float),
                                     size_t(width) * sizeof(float),
                                     size_t(height) * size_t(channels), cudaMemcpyDeviceToDevice));
  if (cudaConfigureCall(pixelGrid(width, height), pixelBlock()) == cudaSuccess) {
    if (channels == 3)
      warp_motion_kernel(out, first, mask, height, width, pitch, u, v);
    else if (channels == 1)
      warp_motion_1chan_kernel(out, first, mask, height, width, pitch, u, v);
    else
      warpMotionChannels_kernel(out, first, mask, height, width, pitch, u, v, channels);
  }
  cudaThreadSynchronize();
  CUT_CHECK_ERROR("warp over");
  cudaUnbindTexture(tex_im);
  CUDA_SAFE_CALL(cudaFreeArray(array));
}

void warpMotionChannels_kernel(float* out, float* first, float* mask, int height, int width,
                               int pitch, float* u, float* v, int channels) {
  launchTextureWarp(out, first, mask, height, width, pitch, u, v, channels);
}

void warpMotionDirect_kernel(float* out, const float* second, float* first, float* mask, int height,
                             int width, int pitch, float* u, float* v, int channels) {
  int columns = 0, rows = 0;
  if (!takeCoveredExtent(width, height, columns, rows)) return;
  const PlaneSample sample{second, pitch, width, height * channels};
  forEachRow(rows, long(rows) * columns, [&](int y) {
    for (int x = 0; x < columns; ++x)
      warpPixel(x, y, out, first, mask, height, width, pitch, u, v, channels, sample);
  });
}

}  // namespace trell::gpu
