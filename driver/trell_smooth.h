// The optional pre-smoothing of both images of a flow computation: the recursive Gaussian
// along x then y on the first image, then the same on the second, in place.
#pragma once

#include "containers/CTensor.h"
#include "filters/NFilter.h"

namespace trl {

inline void smoothPair(CTensor<float>& image1, CTensor<float>& image2, float sigma) {
  NFilter::recursiveSmoothX(image1, sigma);
  NFilter::recursiveSmoothY(image1, sigma);
  NFilter::recursiveSmoothX(image2, sigma);
  NFilter::recursiveSmoothY(image2, sigma);
}

}  // namespace trl
