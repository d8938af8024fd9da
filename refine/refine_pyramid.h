// Coarser copies for the refinement's own short pyramid: images and flows at half the size
// (2 x 2 means; a flow's vectors halved too), and a flow brought back to the finer size.
#pragma once

#include "containers/CTensor.h"

namespace trl::refine {

// Half the size (rounded up), each value the mean of the up to 2 x 2 values it covers.
CTensor<float> halveImage(const CTensor<float>& image);

// halveImage with the vectors scaled by 0.5.
CTensor<float> halveFlow(const CTensor<float>& flow);

// The coarse flow bilinearly sampled at the finer grid's pixel centres ((x + 0.5) / 2 - 0.5,
// clamped) with the vectors doubled: width x height x 2.
CTensor<float> doubleFlow(const CTensor<float>& coarse, int width, int height);

}  // namespace trl::refine
