// The linear system of one fixed-point iteration of the refinement, in the solver's
// twelve-plane layout: robust data weights from the linearised terms at the current increment,
// links from the diffusivity of the current flow times the image-adaptive smoothness weight.
#pragma once

#include "refine/refine_terms.h"

namespace trl::refine {

// The current state of one warping step: the flow it linearises around and the increment.
struct FlowState {
  const float* u;
  const float* v;
  const float* du;
  const float* dv;
};

// diffusivity = smoothWeight / (2 sqrt(|grad(u + du)|^2 + |grad(v + dv)|^2 + eps^2)), central
// differences with the border repeated.
void smoothnessWeights(const RefineImages& images, const FlowState& state, float* diffusivity);

// Writes matrix planes 0 to 3 and the link planes 4, 6, 8, 10 (each link the mean of its two
// pixels' diffusivities, so that the system is symmetric) and both right-hand sides.
void assembleSystem(const RefineImages& images, const PlaneSet& terms, const FlowState& state,
                    const float* diffusivity, const RefineSettings& settings, float* matrix,
                    float* rhs);

}  // namespace trl::refine
