// The entry points with a descriptor search radius: trell and runFlowGPU with the radius of
// the matching stage as one more argument (80 is the method; see matching/HOGMatch_wide.h).
// Internal to the library's front ends; callers use trl::FlowOptions.
#pragma once

#include "containers/CTensor.h"

namespace trl {

// trell with a search radius. Throws std::invalid_argument, before any work, for the inputs
// trell refuses and for a radius outside 8 to the larger image side.
void trellWithRadius(CTensor<float> image1, CTensor<float> image2, CTensor<float>& forward,
                     CTensor<float>& backward, float sigma, float alpha, float beta, float gamma,
                     float eta, int outerIterations, int innerIterations, int searchRadius);

// runFlowGPU with a search radius; the same rules.
void runFlowGPUWithRadius(CTensor<float>& image1, CTensor<float>& image2, CTensor<float>& flow,
                          float sigma, float alpha, float beta, float gamma, float eta,
                          int outerIterations, int innerIterations, int searchRadius);

}  // namespace trl
