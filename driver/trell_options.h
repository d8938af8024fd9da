// The method's parameters as one struct beside the specified signatures, and the trell
// overload that takes it.
#pragma once

#include "containers/CTensor.h"
#include "driver/trell.h"

namespace trl {

struct FlowOptions {
  float sigma = kDefaultSigma;  // pre-smoothing of both images, pixels (0: none)
  float alpha = kDefaultAlpha;  // smoothness weight
  float beta = kDefaultBeta;    // weight of the descriptor matches
  float gamma = kDefaultGamma;  // weight of gradient constancy
  float eta = kDefaultEta;      // pyramid factor, strictly between 0 and 1
  int outerIterations = kDefaultOuterIterations;
  int innerIterations = kDefaultInnerIterations;
  // Descriptor matches are searched up to this many pixels away on each axis, 8 to the larger
  // image side (80 is accepted at every size). 80 is the method's exhaustive search; raise it
  // for motion above about 60 pixels. Beyond 80 the search also runs coarse to fine (reduced
  // copies of the images cover the radius, a small full-resolution window around each coarse
  // candidate competes with the method's window): at 640 x 480, 320 takes about 1.6 times the
  // matching time of 80 and 1.3 times the whole call.
  int searchRadius = 80;
};

}  // namespace trl

// trell with the options: the same flows as the eleven-argument trell for the same
// parameters at searchRadius 80. Throws std::invalid_argument, before any work, for the
// inputs trell refuses and for a radius outside 8 to the larger image side.
void trell(CTensor<float> image1, CTensor<float> image2, CTensor<float>& forward,
           CTensor<float>& backward, const trl::FlowOptions& options);
