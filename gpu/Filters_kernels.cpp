// The filter kernels. Each runs the row-wise fast path of the CPU backend, which gives the
// values of the kernel's per-thread form (see Filters_tiled.cpp) for every covered pixel.
// Small kernels read their source directly with the border rule instead of staging a tile;
// texture kernels read the bound array directly when tex_im uses point filtering.
#include <algorithm>
#include <cmath>

#include "gpu/Filters.h"
#include "gpu/Filters_paths.h"
#include "gpu/OpticalFlowGPU_conventions.h"
#include "gpu/OpticalFlowGPU_textures.h"

using namespace trl::device;
using trl::gpu::SourcePlane;

namespace {

SourcePlane planeOf(const float* data, int pitch, int width, int height) {
  return SourcePlane{data, pitch, width, height};
}

// The plane of the array bound to tex_im, when a fetch at a texel centre (i + 0.5, j + 0.5) is
// exactly the texel (i, j) with clamped indices: point filtering, unnormalised coordinates,
// texels the host may read (device/texture.h), and an output no larger than the array (so that x
// and y themselves need no clamp).
bool pointSampledPlane(int height, int width, SourcePlane& src) {
  if (tex_im.normalized || tex_im.filterMode != cudaFilterModePoint) return false;
  int arrayWidth = 0, arrayHeight = 0;
  const float* texels = hostTexels(tex_im, arrayWidth, arrayHeight);
  if (texels == nullptr || width > arrayWidth || height > arrayHeight) return false;
  src = planeOf(texels, arrayWidth, arrayWidth, arrayHeight);
  return true;
}

void separableFromTexture(float* out, int height, int width, int pitch, int tapCount,
                          char direction) {
  SourcePlane src{};
  if (!pointSampledPlane(height, width, src)) {
    trl::gpu::Convolve2dSepFetch_kernel(out, height, width, pitch, tapCount, direction);
    return;
  }
  if (direction == 'h')
    trl::gpu::launchRowFilter(out, pitch, height, width, src, tapCount);
  else
    trl::gpu::launchColumnFilter(out, pitch, height, width, src, tapCount);
}

}  // namespace

void convolveXsmall_kernel(float* out, float* in, int height, int width, int pitch, int tapCount) {
  if (!hostFastPaths())
    return trl::gpu::convolveXsmallTiled_kernel(out, in, height, width, pitch, tapCount);
  trl::gpu::launchRowFilter(out, pitch, height, width, planeOf(in, pitch, width, height), tapCount);
}

void convolveYsmall_kernel(float* out, float* in, int height, int width, int pitch, int tapCount) {
  if (!hostFastPaths())
    return trl::gpu::convolveYsmallTiled_kernel(out, in, height, width, pitch, tapCount);
  trl::gpu::launchColumnFilter(out, pitch, height, width, planeOf(in, pitch, width, height),
                               tapCount);
}

void convolveXYsmall_kernel(float* out, float* in, int height, int width, int pitch, int rows,
                            int cols) {
  if (!hostFastPaths())
    return trl::gpu::convolveXYsmallTiled_kernel(out, in, height, width, pitch, rows, cols);
  trl::gpu::launchMirrored2dFilter(out, pitch, height, width, planeOf(in, pitch, width, height),
                                   rows, cols);
}

void Convolve2dSep_kernel(float* out, int height, int width, int tapCount, char direction) {
  separableFromTexture(out, height, width, width, tapCount, direction);
}

void Convolve2dSep_kernel(float* out, int height, int width, int pitch, int tapCount,
                          char direction) {
  separableFromTexture(out, height, width, pitch, tapCount, direction);
}

// Offsets -(n/2) .. n - 1 - n/2 in each direction: for the odd sizes in use, -(n/2) .. n/2.
void Convolve2d_kernel(float* out, int height, int width, int rows, int cols) {
  // The table as it is at launch: the launching thread's (see Filters.h).
  const float* const launchTaps = launchTable(devfilt);
  const TextureHandle tex = launchTexture(tex_im);  // likewise the launching thread's
  launchPixels([=] TRELL_HD(int x, int y) {
    if (x >= width || y >= height) return;
    float sum = 0.0f;
    int tap = 0;
    for (int i = -(rows / 2); i < rows - rows / 2; ++i)
      for (int j = -(cols / 2); j < cols - cols / 2; ++j)
        sum =
            std::fma(tex2D(*tex, float(x + j) + 0.5f, float(y + i) + 0.5f), launchTaps[tap++], sum);
    out[size_t(y) * size_t(width) + size_t(x)] = sum;
  });
}

void interpolateWithFilter_kernel(float* out, int height, int width, int pitch, int, int, int,
                                  float scale) {
  const TextureHandle tex = launchTexture(tex_im);  // the launching thread's
  launchPixels([=] TRELL_HD(int x, int y) {
    if (x >= width || y >= height) return;
    out[size_t(y) * size_t(pitch) + size_t(x)] =
        tex2D(*tex, float(x) / scale + 0.5f, float(y) / scale + 0.5f);
  });
}

// Window offsets -(n/2) .. n - 1 - n/2 in x and y; samples outside the image are left out of
// both the sum (row-major order) and the count.
void boxFilter_kernel(float* out, float* in, int height, int width, int pitch, int tapCount) {
  launchPixels([=] TRELL_HD(int x, int y) {
    if (x >= width || y >= height) return;
    const int r = tapCount / 2;
    float sum = 0.0f;
    int count = 0;
    for (int yy = std::max(y - r, 0); yy < std::min(y - r + tapCount, height); ++yy)
      for (int xx = std::max(x - r, 0); xx < std::min(x - r + tapCount, width); ++xx) {
        sum += in[size_t(yy) * size_t(pitch) + size_t(xx)];
        ++count;
      }
    out[size_t(y) * size_t(pitch) + size_t(x)] = count > 0 ? sum / float(count) : 0.0f;
  });
}
