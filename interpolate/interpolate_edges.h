// The cost map of the geodesic distances: 1 + edgeWeight * the gradient magnitude of the first
// image's grey levels after a light smoothing, so that a path across an outline costs much more
// than one of the same length inside a surface.
#pragma once

#include <vector>

#include "containers/CTensor.h"

namespace trl::interpolate {

// width x height costs, each >= 1. The grey level is the mean of the channels, smoothed by the
// binomial filter (1 4 6 4 1) / 16 along each axis; the gradient is the central difference
// (one-sided at the borders), in grey levels per pixel.
std::vector<float> edgeCost(const CTensor<float>& image, float edgeWeight);

}  // namespace trl::interpolate
