// Refinement of a dense flow for real footage: from the flow given, a few more warping steps
// per level of a short pyramid up to full resolution, of a variational energy whose data term
// is normalised by the local image gradient (weak texture counts as much as strong edges) and
// whose smoothness drops across strong image edges (motion boundaries follow object outlines),
// each step followed by a weighted median of the flow (neighbours of similar colour, those that
// fail the forward-backward check counting less), which removes outliers.
#pragma once

#include <functional>

#include "containers/CTensor.h"

namespace trl::refine {

struct RefineSettings {
  // Levels of the refinement's own pyramid (halving the size each), coarsest first; the
  // coarsest starts from the flow given, each finer one from the coarser result.
  int levels = 4;
  int warps = 3;                 // warping steps per level, each followed by the median
  int fixedPointIterations = 3;  // robust weights re-evaluated per warping step
  int solverIterations = 10;     // conjugate-gradient iterations per fixed-point iteration
  float alpha = 5.0f;            // smoothness of the normalised energy
  float gamma = 1.0f;            // gradient constancy against brightness constancy
  // Data normalisation: each constancy term is divided by its squared spatial gradient plus
  // zeta^2 (grey levels per pixel, squared); false: every squared term scaled by 1 / zeta^2.
  bool normaliseData = true;
  float zeta = 2.0f;
  // Smoothness weight alpha * exp(-kappa * |grad image1|) (grey levels per pixel), at least
  // alpha * minSmoothness; false: alpha everywhere.
  bool adaptSmoothness = true;
  float kappa = 0.05f;
  float minSmoothness = 0.1f;
  // Weighted median over (2 radius + 1)^2 neighbours after each warp: weights from distance
  // (pixels) and colour difference (grey levels), a neighbour failing the forward-backward
  // check counting occludedWeight times as much; false: no median.
  bool weightedMedian = true;
  int medianRadius = 2;
  float medianSpatialSigma = 7.0f;
  float medianColourSigma = 7.0f;
  float occludedWeight = 0.3f;
};

// Refines `flow` (image1 -> image2, width x height x 2, channel 0 horizontal) in place.
// `reverse` is the flow image2 -> image1 of the same size for the forward-backward check, or
// an empty tensor (every pixel trusted). The images are width x height x channels, 0..255.
// `stop(done, steps)` is asked before each warping step (steps: levels times warps); when it
// answers true the refinement ends there and returns false (flow then holds a partly refined
// field). Values depend on the inputs alone, not on the thread count. Throws std::invalid_argument
// for inconsistent sizes, std::bad_alloc when device memory runs out.
bool refineFlow(const CTensor<float>& image1, const CTensor<float>& image2, CTensor<float>& flow,
                const CTensor<float>& reverse, const RefineSettings& settings = {},
                const std::function<bool(int done, int steps)>& stop = {});

// Levels of the refinement's pyramid for images of this size: halving while both sides stay
// at least 16 pixels, up to settings.levels. refineFlow asks `stop` levels times warps times.
int refineLevels(int width, int height, const RefineSettings& settings = {});

// Bytes one refineFlow call holds for images of this size: its host planes, where its own
// stages work, and its device planes (refineDeviceMemoryNeeded).
long long refineMemoryNeeded(int width, int height, int channels,
                             const RefineSettings& settings = {});
// Bytes of device memory one refineFlow call holds: the solver's system, increment and scratch.
long long refineDeviceMemoryNeeded(int width, int height);

}  // namespace trl::refine
