// The descriptor matches of one direction as correspondences: the flow driver's matching stage
// on its own (the same descriptors, search and forward-backward check), its accepted matches
// handed over in the form every sparse match source uses.
#pragma once

#include "containers/CTensor.h"
#include "matching/correspondence.h"

namespace trl::detail {

// The grid points whose match passed the forward-backward check (weight > 0), in grid order;
// cost = 1 / (1 + weight), lower for a best candidate further ahead of the runner-up. The
// images are width x height x channels, 0..255; searchRadius as in trl::FlowOptions (checked
// by the caller).
trl::matching::Correspondences descriptorMatches(const CTensor<float>& image1,
                                                 const CTensor<float>& image2, int searchRadius);

// The accepted matches of device match planes (u, v and weight at one pitch), as above.
trl::matching::Correspondences listMatches(const float* u, const float* v, const float* weight,
                                           int width, int height, int pitch);

}  // namespace trl::detail
