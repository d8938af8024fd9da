// Device-pointer filter entries: the tap upload, the choice between the small and the
// texture path, the texture array around the passes that need one, and the checkpoints.
#include "gpu/Filters.h"

#include "gpu/Filters_paths.h"
#include "gpu/OpticalFlowGPU_conventions.h"
#include "gpu/OpticalFlowGPU_textures.h"

using namespace trl::device;
using trl::gpu::SourcePlane;
using trl::gpu::uploadTaps;

namespace {

// Longest filter the small path serves from gConvolveX and gConvolveY.
constexpr int kSmallPathTaps = 7;

// Dynamic shared memory of the small separable kernels: 16 rows (or columns) of 16 + 2r cells.
size_t separableTileBytes(int tapCount) {
  return size_t(2 * (tapCount / 2) + 16) * 16 * 4;
}

bool configure(int width, int height, size_t sharedBytes = 0) {
  return cudaConfigureCall(pixelGrid(width, height), pixelBlock(), sharedBytes) == cudaSuccess;
}

void smallRowPass(float* out, float* in, int height, int width, int pitch, int tapCount) {
  CUT_CHECK_ERROR("small x conv begin");
  if (configure(width, height, separableTileBytes(tapCount)))
    convolveXsmall_kernel(out, in, height, width, pitch, tapCount);
  CUT_CHECK_ERROR("small x conv");
}

void smallColumnPass(float* out, float* in, int height, int width, int pitch, int tapCount) {
  CUT_CHECK_ERROR("small y conv begin");
  if (configure(width, height, separableTileBytes(tapCount)))
    convolveYsmall_kernel(out, in, height, width, pitch, tapCount);
  CUT_CHECK_ERROR("small y conv");
}

// The texture path's values are those of point-sampled, clamped fetches from a copy of the
// plane. Reading the plane itself with the clamp rule gives the same values, and both passes
// are safe in place (the row pass buffers each source row, the column pass keeps the
// overwritten rows it still needs), so no copy is made. No launch error is examined here.
// Without the host's fast paths the texture path runs as written.
void texturePass(float* out, float* in, int height, int width, int pitch, int tapCount,
                 char direction) {
  const trl::gpu::BoundTextureCopy copy(in, height, width, pitch, cudaMemcpyDeviceToDevice);
  if (configure(width, height))
    trl::gpu::Convolve2dSepFetch_kernel(out, height, width, pitch, tapCount, direction);
}

void textureRowPass(float* out, float* in, int height, int width, int pitch, int tapCount) {
  if (!hostFastPaths()) return texturePass(out, in, height, width, pitch, tapCount, 'h');
  if (configure(width, height))
    trl::gpu::launchRowFilter(out, pitch, height, width, SourcePlane{in, pitch, width, height},
                              tapCount);
}

void textureColumnPass(float* out, float* in, int height, int width, int pitch, int tapCount) {
  if (!hostFastPaths()) return texturePass(out, in, height, width, pitch, tapCount, 'v');
  if (configure(width, height))
    trl::gpu::launchColumnFilter(out, pitch, height, width, SourcePlane{in, pitch, width, height},
                                 tapCount);
}

}  // namespace

namespace trl::gpu {

BoundTextureCopy::BoundTextureCopy(const float* plane, int height, int width, int pitchFloats,
                                   cudaMemcpyKind kind) {
  const cudaChannelFormatDesc desc = cudaCreateChannelDesc<float>();
  CUDA_SAFE_CALL(cudaMallocArray(&array_, &desc, size_t(width), size_t(height)));
  refill(plane, height, width, pitchFloats, kind);
  tex_im.normalized = 0;
  tex_im.filterMode = cudaFilterModePoint;
  tex_im.addressMode[0] = cudaAddressModeClamp;
  tex_im.addressMode[1] = cudaAddressModeClamp;
  // A failing channel query skips the bind.
  cudaChannelFormatDesc bound;
  if (cudaGetChannelDesc(&bound, array_) == cudaSuccess)
    CUDA_SAFE_CALL(cudaBindTextureToArray(tex_im, array_, bound));
}

void BoundTextureCopy::refill(const float* plane, int height, int width, int pitchFloats,
                              cudaMemcpyKind kind) {
  CUDA_SAFE_CALL(cudaMemcpy2DToArray(array_, 0, 0, plane, size_t(pitchFloats) * sizeof(float),
                                     size_t(width) * sizeof(float), size_t(height), kind));
}

BoundTextureCopy::~BoundTextureCopy() {
  cudaThreadSynchronize();
  CUDA_SAFE_CALL(cudaUnbindTexture(tex_im));
  CUDA_SAFE_CALL(cudaFreeArray(array_));
}

void uploadTaps(const float* taps, size_t count) {
  CUDA_SAFE_CALL(cudaMemcpyToSymbol(devfilt, taps, count * sizeof(float)));
}

}  // namespace trl::gpu

void gConvolveX(float* out, float* in, int height, int width, int pitch, float* taps,
                int tapCount) {
  uploadTaps(taps, size_t(tapCount));
  if (tapCount <= kSmallPathTaps && out != in)
    smallRowPass(out, in, height, width, pitch, tapCount);
  else
    textureRowPass(out, in, height, width, pitch, tapCount);
}

void gConvolveY(float* out, float* in, int height, int width, int pitch, float* taps,
                int tapCount) {
  uploadTaps(taps, size_t(tapCount));
  if (tapCount <= kSmallPathTaps && out != in)
    smallColumnPass(out, in, height, width, pitch, tapCount);
  else
    textureColumnPass(out, in, height, width, pitch, tapCount);
}

void smallconvx(float* out, float* in, int height, int width, int pitch, float* taps,
                int tapCount) {
  uploadTaps(taps, size_t(tapCount));
  smallRowPass(out, in, height, width, pitch, tapCount);
}

void gConvolve(float* out, float* in, int height, int width, int pitch, float* taps, int rows,
               int cols) {
  uploadTaps(taps, size_t(rows) * size_t(cols));
  CUT_CHECK_ERROR("small xy conv begin");
  const size_t tileBytes = 4 * size_t(16 + 2 * (cols / 2)) * size_t(16 + 2 * (rows / 2));
  if (configure(width, height, tileBytes))
    convolveXYsmall_kernel(out, in, height, width, pitch, rows, cols);
  CUT_CHECK_ERROR("small xy conv");
}

// Row pass into out, then the column pass over out in place: the values of the row pass
// through a texture array followed by the column pass through a copy of its result.
void gGaussianFilter(float* out, float* in, int height, int width, int pitch, float sigma) {
  int tapCount = 0;
  float* taps = GaussianFilterCreate(sigma, tapCount);
  uploadTaps(taps, size_t(tapCount));
  textureRowPass(out, in, height, width, pitch, tapCount);
  textureColumnPass(out, out, height, width, pitch, tapCount);
  cudaThreadSynchronize();
  CUT_CHECK_ERROR("Gaussian convolution over");
  delete[] taps;
}

void gGaussianDerivativeFilter(float* out, float* in, int height, int width, float sigma,
                               char direction) {
  int tapCount = 0;
  float* taps = GaussianDerivativeFilterCreate(sigma, tapCount);
  {
    trl::gpu::BoundTextureCopy copy(in, height, width, width, cudaMemcpyDeviceToDevice);
    uploadTaps(taps, size_t(tapCount));
    if (configure(width, height))
      Convolve2dSep_kernel(out, height, width, tapCount, direction == 'x' ? 'h' : 'v');
  }
  delete[] taps;
}
