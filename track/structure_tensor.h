// Where an image has structure enough to follow a point: the smaller
// eigenvalue of the local structure tensor of its grey values, for the
// seeding of point trajectories.
#pragma once

#include "containers/CMatrix.h"
#include "containers/CTensor.h"

namespace trl::track {

// Standard deviation (pixels) of the Gaussian that averages the gradient
// products into the structure tensor.
inline constexpr float kStructureScale = 1.5f;

// For every pixel of a colour (or any-channel) image: the smaller eigenvalue
// of J = K_rho * (grad g grad g^T), g the mean of the channels, the gradient
// by central differences (one-sided at the border), K_rho the recursive
// Gaussian of kStructureScale. Non-negative; 0 on a flat image.
CMatrix<float> smallerEigenvalue(const CTensor<float>& image);

// The mean of a map's values (0 for an empty map), in double.
double meanValue(const CMatrix<float>& map);

}  // namespace trl::track
