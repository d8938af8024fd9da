// The weighted median of the refinement and the forward-backward check it trusts: each flow
// component becomes the weighted median of its (2r + 1)^2 neighbourhood, a neighbour weighing
// by its distance, its colour difference to the centre and whether it passes the check.
#pragma once

#include "refine/refine_terms.h"

namespace trl::refine {

// trust[i] = 1 where x + forward(x) lies inside the image and the reverse flow there returns
// within |f + r|^2 <= 0.01 (|f|^2 + |r|^2) + 0.5, else `occludedWeight`; 1 everywhere when
// `reverse` is empty. forward and reverse are width x height x 2 tensors.
void forwardBackwardTrust(const CTensor<float>& forward, const CTensor<float>& reverse,
                          float occludedWeight, float* trust, int pitch);

// The neighbour weights of every pixel: (2r + 1)^2 planes, plane k for the offset k in row-major
// order, 0 for a neighbour outside the image.
void medianWeights(const RefineImages& images, const float* trust, const RefineSettings& settings,
                   PlaneSet& weights);

// The weighted median of n values: the smallest value whose weight, with the weights of all
// values not above it (summed in index order), reaches `half` (values[0] if none does).
float weightedMedianOf(const float* values, const float* w, int n, float half);

// outU and outV = the weighted medians of u and v under `weights`: for each component the
// weightedMedianOf each window with half its total weight (neighbours outside the image take no
// part; a pixel whose window weighs nothing keeps its vector).
void weightedMedian(const float* u, const float* v, float* outU, float* outV,
                    const PlaneSet& weights, int radius, int width, int height, int pitch);

}  // namespace trl::refine
