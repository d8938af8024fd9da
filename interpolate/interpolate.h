// Dense flow from sparse matches, edge-aware: the matches are vetted against their neighbours,
// each match's k nearest matches are found by geodesic distance over a cost map of the first
// image's edges, a locally weighted affine motion is fitted to them, and every pixel takes the
// motion of its geodesically nearest match. One correct match spreads over the surface it lies
// on and stops at the outlines of objects, which a geodesic path crosses only at a high cost.
#pragma once

#include "containers/CTensor.h"
#include "matching/correspondence.h"

namespace trl::interpolate {

struct InterpolateSettings {
  // Matches kept per match, nearest first by geodesic distance (itself included).
  int neighbours = 32;
  // A neighbour at geodesic distance d weighs exp(-d / distanceScale) in the fit (pixels of
  // flat image; an edge makes each pixel across it count as 1 + edgeWeight * gradient).
  float distanceScale = 8.0f;
  // Grey levels per pixel of the smoothed first image's gradient that double a step's cost.
  float edgeWeight = 0.25f;
  // An affine motion is fitted where at least this many neighbours are found and they do not
  // lie on one line; else the weighted mean of their motions.
  int minAffineMatches = 6;
  // Vetting: a match is dropped whose motion differs from the median of its nearest
  // vetNeighbours matches (geodesic) by more than vetAbsolute pixels plus vetRelative times
  // the median's length. vetNeighbours 0: no vetting.
  int vetNeighbours = 8;
  float vetAbsolute = 8.0f;
  float vetRelative = 0.1f;
};

// The matches that pass the neighbour vetting, in their input order (points outside the first
// image or with non-finite coordinates are dropped too). `image` is the first image,
// width x height x channels, 0..255.
trl::matching::Correspondences vetMatches(const CTensor<float>& image,
                                          const trl::matching::Correspondences& matches,
                                          const InterpolateSettings& settings = {});

// The dense flow (width x height x 2, channel 0 horizontal) interpolated from the vetted
// matches; zero everywhere when none is left. Values depend on the inputs alone, not on the
// thread count. Throws std::invalid_argument for an empty image or settings out of range.
CTensor<float> interpolateMatches(const CTensor<float>& image,
                                  const trl::matching::Correspondences& matches,
                                  const InterpolateSettings& settings = {});

}  // namespace trl::interpolate
