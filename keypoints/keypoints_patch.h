// The photometric cost of a candidate match after warping: how unlike the grey patch around
// a point of the first image is to the patch around its candidate point in the second image,
// sampled through a local linear map (the local affine motion's linear part), so that a
// region seen scaled and rotated is compared as it appears there.
#pragma once

#include <vector>

namespace trl::keypoints {

// A grey image, row-major, sampled bilinearly with clamped borders.
struct GreyImage {
  std::vector<float> values;
  int width = 0, height = 0;
  float at(float x, float y) const;
};

// 2 x 2 linear map: (dx, dy) -> (a*dx + b*dy, c*dx + d*dy).
struct LinearMap {
  double a = 1, b = 0, c = 0, d = 1;
};

// 1 - the zero-mean normalised cross-correlation of the (2r+1)^2 samples at (x1 + dx,
// y1 + dy) in image1 and at (x2, y2) + map(dx, dy) in image2, dx, dy in -r..r: 0 for
// patches alike up to gain and offset, 2 for inverted ones, 1 where either patch is flat.
// A candidate point outside image2 costs 2.
float patchCost(const GreyImage& image1, const GreyImage& image2, float x1, float y1, float x2,
                float y2, const LinearMap& map, int r);

}  // namespace trl::keypoints
