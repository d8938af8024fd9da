// Choosing between dense candidate flows pixel by pixel by their warping error: where the flow
// interpolated from the matches and the method's flow disagree, each pixel keeps the one under
// which the second image, warped back, looks more like the first around it.
#pragma once

#include <vector>

#include "containers/CTensor.h"

namespace trl::interpolate {

struct ChooseSettings {
  int radius = 3;       // the error is averaged over (2 radius + 1)^2 pixels
  float margin = 0.0f;  // grey levels by which a later candidate must beat the first
};

// Per pixel the vector of the candidate (width x height x 2 each) whose warping error is lowest:
// |image1(x) - image2(x + f(x))| summed over the channels (image2 sampled bilinearly, a point
// outside it counting kOutsideError), averaged over the window (clamped at the borders). The
// first candidate wins unless another is lower by more than the margin; ties go to the earlier
// candidate. Throws std::invalid_argument for no candidate or inconsistent sizes.
CTensor<float> chooseByWarpError(const CTensor<float>& image1, const CTensor<float>& image2,
                                 const std::vector<const CTensor<float>*>& candidates,
                                 const ChooseSettings& settings = {});

inline constexpr float kOutsideError = 255.0f;

}  // namespace trl::interpolate
