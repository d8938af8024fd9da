// The input rules of the flow entry points (trell, runFlowGPU, runFlow), checked in one place
// before any work: image extents, channels and values, and the method's parameters. Every
// violation is a std::invalid_argument whose message starts with the entry's name.
#pragma once

#include "containers/CTensor.h"

namespace trl {

// Images smaller than this on a side have no point of the matching grid.
inline constexpr int kMinimumImageSide = 25;
// The largest images the stages can index: a plane stack of fifteen descriptor planes of the
// image's pitch stays within int offsets.
inline constexpr int kMaximumImageSide = 65535;
inline constexpr long long kMaximumImagePixels = 1LL << 26;
// More pyramid levels than this (an eta very close to 1) would keep the solver busy for hours
// on levels that barely differ; eta 0.99 stays below it at the largest accepted size.
inline constexpr int kMaximumPyramidLevels = 1000;

// Throws unless the images have equal extents, three channels, both sides in
// [kMinimumImageSide, kMaximumImageSide], at most kMaximumImagePixels pixels, and only finite
// values.
void validateImages(const char* who, const CTensor<float>& image1, const CTensor<float>& image2);

// Throws unless sigma, alpha, beta and gamma are finite and >= 0, eta lies strictly between 0
// and 1 and gives at most kMaximumPyramidLevels levels for a width x height image, and both
// iteration counts are >= 0.
void validateParameters(const char* who, int width, int height, float sigma, float alpha,
                        float beta, float gamma, float eta, int outerIterations,
                        int innerIterations);

// Both of the above: the images first, then the parameters.
void validateFlowInput(const char* who, const CTensor<float>& image1, const CTensor<float>& image2,
                       float sigma, float alpha, float beta, float gamma, float eta,
                       int outerIterations, int innerIterations);

}  // namespace trl
