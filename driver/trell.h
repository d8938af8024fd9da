// The library's entry points: dense optical flow between two colour images in both
// directions (trell), and one direction on the device (runFlowGPU): descriptor matching, then
// the coarse-to-fine variational solve pulled towards the matches.
#pragma once

#include "containers/CTensor.h"
#include "driver/trell_runFlow.h"
#include "driver/trell_validate.h"

namespace trl {

// The method's defaults: no pre-smoothing, smoothness 30, matches 300, gradient constancy 5,
// pyramid factor 0.95, five fixed-point iterations per level of ten solver iterations each.
inline constexpr float kDefaultSigma = 0.0f;
inline constexpr float kDefaultAlpha = 30.0f;
inline constexpr float kDefaultBeta = 300.0f;
inline constexpr float kDefaultGamma = 5.0f;
inline constexpr float kDefaultEta = 0.95f;
inline constexpr int kDefaultOuterIterations = 5;
inline constexpr int kDefaultInnerIterations = 10;

}  // namespace trl

// forward := flow image1 -> image2, backward := flow image2 -> image1, both two-channel
// tensors (width, height, 2) with u in channel 0 and v in channel 1, computed with the
// defaults. The images must have equal extents, three channels, both sides of at least 25
// pixels and only finite values, and the parameters must lie in their ranges (see
// trl::validateFlowInput); otherwise std::invalid_argument is thrown before any work and
// forward and backward are left as they were. The images are taken by value: the caller's tensors never change.
void trell(CTensor<float> image1, CTensor<float> image2, CTensor<float>& forward,
           CTensor<float>& backward);

// The same with the method's parameters. With sigma > 0 both directions use the images
// smoothed once with the recursive Gaussian of that standard deviation.
void trell(CTensor<float> image1, CTensor<float> image2, CTensor<float>& forward,
           CTensor<float>& backward, float sigma, float alpha, float beta, float gamma, float eta,
           int outerIterations, int innerIterations);

// One direction: flow := flow image1 -> image2. With sigma > 0 both images are smoothed in
// place first. Prints the matching and solver lines, then the five running timing totals
// ("Memcpy time", "Filter time", "HOG time", "Var time", "Total time", in milliseconds).
// The same input rules as trell, checked before anything is touched.
void runFlowGPU(CTensor<float>& image1, CTensor<float>& image2, CTensor<float>& flow, float sigma,
                float alpha, float beta, float gamma, float eta, int outerIterations,
                int innerIterations);
