// A dense coarse-to-fine correspondence search over orientation-histogram descriptors: on
// every level of an image pyramid (halving), each grid point's guess is improved by its grid
// neighbours' guesses and by a random search around it, then handed to the next finer level;
// the two directions' fields are checked against each other. It finds matches on weakly
// textured, noisy or blurred surfaces that the exhaustive search leaves out (too little
// contrast there, or a runner-up too close), because a surface's motion spreads from its
// distinctive parts and from the coarse levels, where its outline is texture. Its cost grows
// with the image, not with the search radius.
#pragma once

#include "containers/CTensor.h"
#include "matching/correspondence.h"

namespace trl::detail {

struct DenseSearchSettings {
  int step = 4;           // grid spacing at every level, pixels of that level
  int cell = 5;           // distance of the 3 x 3 descriptor cells, pixels of the level
  int levels = 4;         // pyramid levels at most (the finest is the image itself)
  int iterations = 4;     // rounds of propagation and random search per level
  int randomSamples = 6;  // random candidates per round, the radius halving after each
  // A forward match is kept when the backward field at its end point brings it back within
  // this many pixels (plus the grid's own rounding, 0.75 step).
  float consistencyPx = 2.0f;
};

struct DenseMatchesBothWays {
  trl::matching::Correspondences forward;   // grid points of image1 into image2
  trl::matching::Correspondences backward;  // grid points of image2 into image1
};

// The consistent grid matches of both directions (colour images of one size, 0..255, any
// channel count), each point's motion searched up to about `radius` px (the coarsest level's
// random search covers it), in grid order, cost = the descriptors' squared distance (0..4).
// Deterministic: the random candidates come from a hash of the point, round and level, and
// every round reads only the previous round's field, so the values do not depend on the
// thread count. Throws std::invalid_argument for images of different sizes or a radius < 1.
DenseMatchesBothWays denseMatchesBothWays(const CTensor<float>& image1,
                                          const CTensor<float>& image2, int radius,
                                          const DenseSearchSettings& settings = {});

}  // namespace trl::detail
