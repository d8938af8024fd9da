// Matches that survive scale and rotation change: SIFT keypoints of both images (OpenCV's
// features2d) matched by descriptor distance, kept where the best match is clearly better
// than the second (ratio test) and both images choose each other (mutual check), then
// vetted against the median displacement of their nearest matches. Sparse (a few hundred to
// a few thousand per VGA pair) and right under viewpoint change, where fixed-grid
// descriptors are not. The accurate path's stage only: the method never calls it.
#pragma once

#include "containers/CTensor.h"
#include "matching/correspondence.h"

namespace trl::keypoints {

struct KeypointSettings {
  // Ratio test: the best descriptor distance must be below ratio * the second best.
  float ratio = 0.8f;
  // Keep only matches whose point in the second image chooses the same point back.
  bool mutualCheck = true;
  // Neighbour vetting: a match stays when its displacement is within tolerancePx +
  // toleranceShare * |median| of the median displacement of its `neighbours` nearest
  // matches; 0 neighbours skips the vetting.
  int neighbours = 8;
  float tolerancePx = 8.0f;
  float toleranceShare = 0.1f;
  // SIFT's contrast threshold (OpenCV's default 0.04): lower finds more keypoints on weak
  // texture and on small moving objects; the vetting removes the less stable ones. On the
  // scenes measured, 0.005 gave the lowest error after interpolation (0.04: 2 to 20 times
  // the error on layered scenes, where the moving objects got too few keypoints).
  float contrastThreshold = 0.005f;
  // The strongest keypoints kept per image, per million pixels of it (0: all). Matching
  // everywhere costs the product of the two counts (see searchRadius). Measured on the bank: 640 x
  // 480 images have 500 to 10,000 at the threshold above; a cap of 6000 at that size raised the
  // error after interpolation by a third beyond 120 px, and a fixed 10,000 at 1024 x 768 (over
  // 20,000 there) doubled it on the longest motions. Matching everywhere, one core needs about 2 s
  // for a 640 x 480 pair and 60 s for a 1024 x 768 pair with this cap (its matching is spread over
  // all cores).
  int maxKeypointsPerMegapixel = 32000;
  // The farthest a match may reach (px on each axis; 0: anywhere in the other image). Only the
  // keypoints within that window compete in the ratio test and the mutual check, and the
  // search's work grows with the keypoint count times the keypoints in a window instead of
  // with the product of the two counts.
  int searchRadius = 0;
};

// Throws std::invalid_argument naming the value for a ratio outside (0, 1], a negative
// neighbour count, tolerance, maxKeypointsPerMegapixel or searchRadius, or a contrast threshold
// that is not positive.
void checkKeypointSettings(const KeypointSettings& settings);

// Whether this build has OpenCV's features2d.
bool keypointsAvailable();

// The vetted keypoint matches from image1 to image2 (colour images, x by y by 3 channels,
// values 0..255, equal sizes), in a fixed order (by position in the first image), with the
// SIFT descriptor distance as cost. Bit-identical for every thread count of trell and of
// OpenCV. Throws std::runtime_error ("... needs OpenCV's features2d") in a build without
// it, std::invalid_argument for images of different sizes or fewer than three channels and
// for bad settings.
matching::Correspondences keypointMatches(const CTensor<float>& image1,
                                          const CTensor<float>& image2,
                                          const KeypointSettings& settings = {});

struct KeypointMatchesBothWays {
  matching::Correspondences forward;   // image1 to image2
  matching::Correspondences backward;  // image2 to image1
};

// keypointMatches(image1, image2) and keypointMatches(image2, image1), the same values, from one
// detection per image and one search each way (half the work of the two calls). Throws as
// keypointMatches does.
KeypointMatchesBothWays keypointMatchesBothWays(const CTensor<float>& image1,
                                                const CTensor<float>& image2,
                                                const KeypointSettings& settings = {});

}  // namespace trl::keypoints
