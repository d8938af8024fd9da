// Host-to-host filter entries with plain symbol names: the packed host image goes into a
// texture array, the kernels write a packed device plane, and the result comes back.
#include "gpu/Filters.h"
#include "gpu/Filters_paths.h"
#include "gpu/OpticalFlowGPU_conventions.h"

using namespace trl::device;
using trl::gpu::BoundTextureCopy;
using trl::gpu::uploadTaps;

namespace {

// A packed device plane of height * width floats, cleared to zero.
class PackedPlane {
 public:
  PackedPlane(int height, int width) : bytes_(size_t(height) * size_t(width) * sizeof(float)) {
    CUDA_SAFE_CALL(cudaMalloc(reinterpret_cast<void**>(&data_), bytes_));
    CUDA_SAFE_CALL(cudaMemset(data_, 0, bytes_));
  }
  ~PackedPlane() { CUDA_SAFE_CALL(cudaFree(data_)); }
  PackedPlane(const PackedPlane&) = delete;
  PackedPlane& operator=(const PackedPlane&) = delete;
  float* data() const { return data_; }
  void download(float* host) const {
    CUDA_SAFE_CALL(cudaMemcpy(host, data_, bytes_, cudaMemcpyDeviceToHost));
  }

 private:
  float* data_ = nullptr;
  size_t bytes_;
};

bool configure(int width, int height) {
  return cudaConfigureCall(pixelGrid(width, height), pixelBlock()) == cudaSuccess;
}

}  // namespace

extern "C" void Convolve2d(float* out, int height, int width, float* in, int, int, float* taps,
                           int rows, int cols) {
  BoundTextureCopy array(in, height, width, width, cudaMemcpyHostToDevice);
  uploadTaps(taps, size_t(rows) * size_t(cols));
  PackedPlane result(height, width);
  if (cols == 1) {
    // The rows taps along x, then along y over the first pass's result.
    if (configure(width, height)) Convolve2dSep_kernel(result.data(), height, width, rows, 'h');
    array.refill(result.data(), height, width, width, cudaMemcpyDeviceToDevice);
    if (configure(width, height)) Convolve2dSep_kernel(result.data(), height, width, rows, 'v');
  } else if (configure(width, height)) {
    Convolve2d_kernel(result.data(), height, width, rows, cols);
  }
  result.download(out);
}

extern "C" void GaussianFilter(float* out, int height, int width, float* in, int a, int b,
                               float sigma) {
  int tapCount = 0;
  float* taps = GaussianFilterCreate(sigma, tapCount);
  Convolve2d(out, height, width, in, a, b, taps, tapCount, 1);
  delete[] taps;
}

extern "C" void GaussianDerivativeFilter(float* out, int height, int width, float* in, int, int,
                                         float sigma, char direction) {
  int tapCount = 0;
  float* taps = GaussianDerivativeFilterCreate(sigma, tapCount);
  {
    BoundTextureCopy array(in, height, width, width, cudaMemcpyHostToDevice);
    PackedPlane result(height, width);
    uploadTaps(taps, size_t(tapCount));
    if (configure(width, height))
      Convolve2dSep_kernel(result.data(), height, width, tapCount, direction == 'x' ? 'h' : 'v');
    result.download(out);
  }
  delete[] taps;
}
