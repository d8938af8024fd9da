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
};

struct FlowPair {
  CTensor<float> forward, backward;
  double seconds = 0;  // wall-clock time of the trell call
  int threads = 0;     // size of the OpenMP pool it ran on
};

// Runs trell on the two images; with quiet, its progress lines are dropped.
FlowPair computeFlow(const CTensor<float>& image1, const CTensor<float>& image2,
                     const MethodParameters& parameters, bool quiet);

// Throws FileError unless every output can be written, none would overwrite
// an input, and no two outputs name one file.
void checkOutputs(const std::vector<std::string>& outputs, const std::vector<std::string>& inputs);

}  // namespace trl::tools
