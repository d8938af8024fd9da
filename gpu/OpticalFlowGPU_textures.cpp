// Definitions of the texture references; their construction defaults come from the
// reference type (unnormalised, point filtering, clamp addressing, one float channel).
#include "gpu/OpticalFlowGPU_textures.h"

using namespace trl::device;

thread_local texture<float, 2, cudaReadModeElementType> tex_im;
thread_local texture<float, 2, cudaReadModeElementType> tex_frame1;
thread_local texture<float, 2, cudaReadModeElementType> tex_frame2;

namespace trl::gpu {

void setLinearClamp(textureReference& tex) {
  tex.filterMode = cudaFilterModeLinear;
  tex.addressMode[0] = cudaAddressModeClamp;
  tex.addressMode[1] = cudaAddressModeClamp;
}

}  // namespace trl::gpu
