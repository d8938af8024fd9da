// One vetted set of matches from two sources: trell's descriptor matches (dense, right on
// most scenes, but consistently wrong where a surface is seen scaled or rotated) and the
// invariant keypoint matches (sparse, right under scale and rotation change). Where they
// disagree, the local affine motions of the nearest keypoint matches (or, where they are too
// few, the homography of a planar region of keypoints around the point) are the rivals of
// each descriptor match, and the photometric cost after warping (the candidates sampled
// through a motion's linear part) decides which one is right.
#pragma once

#include "containers/CTensor.h"
#include "keypoints/keypoints_planes.h"
#include "keypoints/keypoints_sift.h"
#include "matching/correspondence.h"

namespace trl::keypoints {

struct SelectionSettings {
  KeypointSettings keypoints;
  // The keypoint matches that vouch for the motion around a descriptor match: at most
  // `support` nearest within supportRadius px; with fewer than minSupport (at least 3, an
  // affine's unknowns per axis) the descriptor match stays unchallenged.
  int support = 8;
  int minSupport = 4;
  float supportRadius = 80.0f;
  // A descriptor match within agreePx + agreeShare * |predicted displacement| of the
  // keypoints' prediction agrees with them and stays.
  float agreePx = 2.0f;
  float agreeShare = 0.01f;
  // Where the local keypoints are too few: the planar regions of the keypoints, each vouching
  // within planeMargin px of its inliers' outline (planes.maxPlanes 0: none). A wide margin
  // carries a plane over its weakly textured parts (slanted planes on the bank: 7.7 px with a
  // margin of 24, 2.6 with 160).
  PlaneSettings planes;
  float planeMargin = 160.0f;
  // A descriptor match loses where the keypoints' motions carry its point out of the second
  // image. With otherSide, the supporting keypoints that the dominant affine motion leaves
  // out give a second motion where at least three of them agree (the far side of an
  // outline), a rival and a side the descriptor match may agree with.
  bool outOfViewLoses = true;
  bool otherSide = true;
  // The half size of the patches that the photometric cost compares (2r+1 squared samples).
  // Small, so that a patch on one side of an outline is not decided by the other side: on
  // the bank 3 gave the lowest error (7: a quarter more beyond 120 px, most of it near the
  // outlines of moving objects; 2: worse under viewpoint change).
  int patchRadius = 3;
};

// Throws std::invalid_argument naming the value for a support below minSupport, a
// minSupport below 3, a negative radius, margin or tolerance, a patch radius outside 1..32,
// plane settings with fewer than 4 inliers or no iteration (and for bad keypoint settings).
void checkSelectionSettings(const SelectionSettings& settings);

// The chosen set from given keypoint matches: every keypoint match, then, in their order,
// the descriptor matches that agree with one of the keypoints' motions there, have no
// keypoint motion to be challenged by, or cost less after warping than every rival (one with
// a non-finite coordinate is dropped). Costs stay as each source gave them. Needs no OpenCV;
// bit-identical for every thread count. Throws std::invalid_argument for images of different sizes
// or fewer than three channels.
matching::Correspondences selectMatches(const CTensor<float>& image1, const CTensor<float>& image2,
                                        const matching::Correspondences& keypointMatches,
                                        const matching::Correspondences& descriptorMatches,
                                        const SelectionSettings& settings = {});

// keypointMatches(image1, image2, settings.keypoints), then selectMatches: one direction of
// what the accurate path does with the descriptor matches of the wide search (it finds both
// directions' keypoint matches at once, keypointMatchesBothWays). Throws as both do
// (std::runtime_error "... needs OpenCV's features2d" in a build without it).
matching::Correspondences vettedMatches(const CTensor<float>& image1, const CTensor<float>& image2,
                                        const matching::Correspondences& descriptorMatches,
                                        const SelectionSettings& settings = {});

}  // namespace trl::keypoints
