// The CPU variational flow solver: the coarse-to-fine warping driver, one level's lagged-weight
// fixed-point iteration (host assembly, red-black SOR on the device), the smoothness weights
// between neighbouring pixels, and a bilinear image warp with an outside mask.
#pragma once

#include "containers/CMatrix.h"
#include "containers/CTensor.h"

// Processor-clock ticks (clock()) spent in COpticFlow::nonlinearIteration, linear solves
// included, accumulated over the process and never reset.
extern double setup_time;

namespace COpticFlow {

// Replaces `flow` by the W x H x 2 flow from image1 to image2, solved coarse to fine over
// pyramid levels of size ratio eta, then five more passes at full size without the match term
// and with twice the inner iterations. matchU, matchV and matchWeight (W x H, one layer per
// channel) pull the flow towards descriptor matches where the weight is positive; extraField
// (W x H, or null) adds extraWeight * M^2 to the smoothness term. sigma > 0 pre-smooths both
// images. Prints the number of scales, each level's size and the cumulative setup and solve
// times. Throws std::invalid_argument for images or fields of mismatched extents, an eta
// outside (0, 1) or negative iteration counts.
void warpingGeometric(CTensor<float> image1, CTensor<float> image2, CTensor<float>& flow,
                      CTensor<float>& matchU, CTensor<float>& matchV, CTensor<float>& matchWeight,
                      CMatrix<float>* extraField, float sigma, float alpha, float beta, float gamma,
                      float extraWeight, float eta, int outerIterations, int innerIterations,
                      float omega);

// Bilinear warp of `image` by `flow`: result(x, y) = image(x + u, y + v) where the sample and
// its right and lower neighbours lie inside; elsewhere outside(x, y) becomes true and
// result(x, y) keeps its value. Throws std::invalid_argument unless result has image's
// extents, outside its width and height, and flow that width and height with two channels.
void warp(const CTensor<float>& image, CTensor<float>& result, CMatrix<bool>& outside,
          CTensor<float>& flow);

// One level: adds to `flow` the increment found by outerIterations lagged-weight fixed-point
// iterations of innerIterations SOR sweeps each (relaxation omega). The data and match terms
// carry the factor 1/alpha, the smoothness term 1. `warped` is image2 warped by flow, `mask` 1
// where that warp sampled inside the image. `level` is not read. Prints "WxH". Throws
// std::invalid_argument for inputs whose extents do not match image1.
void nonlinearIteration(CTensor<float>& image1, CTensor<float>& warped, CMatrix<float>& mask,
                        CTensor<float>& matchU, CTensor<float>& matchV, CTensor<float>& matchWeight,
                        CTensor<float>& flow, CMatrix<float>* extraField, float alpha, float beta,
                        float gamma, float extraWeight, int outerIterations, int innerIterations,
                        float omega, int level);

// Smoothness weights psi of the squared gradient of (u + du, v + dv) at the half-pixel between
// (x, y) and (x + 1, y) into diffX, and between (x, y) and (x, y + 1) into diffY (1000 in the
// last column of diffX and the last row of diffY, where no link exists). With extraField,
// prints "DF" and adds extraWeight * M^2. Throws std::invalid_argument for mismatched extents.
void diffusivity(CTensor<float>& flow, CTensor<float>& increment, CMatrix<float>& diffX,
                 CMatrix<float>& diffY, CMatrix<float>* extraField, float extraWeight);

}  // namespace COpticFlow
