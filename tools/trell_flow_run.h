// What trell-flow's two modes share: the method's parameters, one timed run of
// trell with its progress lines shown or dropped, the colour images, and the
// checks on the output names made before the long computation.
#pragma once

#include <string>
#include <vector>

#include "containers/CTensor.h"
#include "driver/trell.h"

namespace trl::tools {

struct MethodParameters {
  float sigma = kDefaultSigma;
  float alpha = kDefaultAlpha;
  float beta = kDefaultBeta;
  float gamma = kDefaultGamma;
  float eta = kDefaultEta;
  int outerIterations = kDefaultOuterIterations;
  int innerIterations = kDefaultInnerIterations;
  int searchRadius = 80;  // descriptor search radius in pixels (trl::FlowOptions)
};

// Throws std::invalid_argument with one line unless the search radius lies within 8 and the
// larger side of width x height (the default 80 is accepted at every size).
void checkSearchRadius(int searchRadius, int width, int height);

struct FlowPair {
  CTensor<float> forward, backward;
  double seconds = 0;  // wall-clock time of the trell call
  int threads = 0;     // size of the OpenMP pool it ran on
};

// Runs trell on the two images; with quiet, its progress lines are dropped.
FlowPair computeFlow(const CTensor<float>& image1, const CTensor<float>& image2,
                     const MethodParameters& parameters, bool quiet);

// Length of the longest known, finite vector of a flow field; 1 for a field
// without motion (so that it can serve as a colour scale).
float largestMotion(const CTensor<float>& flow);

// The colour coding of a flow field (COpticFlow::flowToImage with maxMotion);
// unknown and non-finite vectors are painted white, which the coding itself
// never gives.
CTensor<float> colorImage(const CTensor<float>& flow, float maxMotion);

// Throws FileError unless every output can be written, none would overwrite
// an input, and no two outputs name one file.
void checkOutputs(const std::vector<std::string>& outputs, const std::vector<std::string>& inputs);

}  // namespace trl::tools
