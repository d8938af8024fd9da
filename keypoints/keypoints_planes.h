// Planar regions of the keypoint matches: homographies found one after another by RANSAC
// (each fitted to the matches the previous ones left), each with the convex outline of its
// inliers in the first image. A homography carries a plane's motion far beyond the
// keypoints near any one point, so that descriptor matches on a surface seen under a strong
// viewpoint change can be vetted where the keypoints are sparse. Deterministic: the random
// samples come from a fixed seed.
#pragma once

#include <vector>

#include "keypoints/keypoints_patch.h"
#include "matching/correspondence.h"

namespace trl::keypoints {

// x' = (h0 x + h1 y + h2) / w, y' = (h3 x + h4 y + h5) / w, w = h6 x + h7 y + h8.
struct Homography {
  double h[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  // False where the point maps to infinity or behind the camera (w <= 0).
  bool apply(double x, double y, double& tx, double& ty) const;
  // The derivative of the map at (x, y): how a small patch there is scaled and turned.
  LinearMap jacobian(double x, double y) const;
};

// Least-squares homography of the matches `use` (at least 4, not three on a line), in
// coordinates centred and scaled for conditioning. Returns false where the system is
// singular.
bool fitHomography(const matching::Correspondences& matches, const std::vector<int>& use,
                   Homography& result);

struct PlaneRegion {
  Homography homography;
  std::vector<int> inliers;               // indices into the keypoint matches
  std::vector<float> outlineX, outlineY;  // convex outline of the inliers, counter-clockwise
  // Whether (x, y) lies inside the outline or within `margin` px of it.
  bool covers(float x, float y, float margin) const;
};

struct PlaneSettings {
  int maxPlanes = 4;      // regions to look for
  int minInliers = 12;    // a smaller consensus is no plane
  float inlierPx = 3.0f;  // reprojection distance of an inlier
  int iterations = 500;   // RANSAC samples per region
};

// The regions, largest consensus first; none where the matches support no plane.
std::vector<PlaneRegion> planeRegions(const matching::Correspondences& keypoints,
                                      const PlaneSettings& settings = {});

}  // namespace trl::keypoints
