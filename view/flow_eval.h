// Error figures of a flow field against a reference field, as trell-eval
// prints them. A vector is unknown when a component is beyond +-1e9 or not
// finite; the figures cover the pixels where both fields are known.
#pragma once

#include <cmath>
#include <cstdio>

#include "containers/CTensor.h"

namespace trl::tools {

struct FlowErrors {
  long long pixels = 0;                       // pixels of the field
  long long known = 0;                        // pixels where flow and reference are known
  long long unknownFlow = 0;                  // pixels whose computed vector is unknown
  double endpointError = 0;                   // mean |flow - reference| in pixels
  double angularError = 0;                    // mean angle between (u, v, 1) vectors, degrees
  double above1 = 0, above3 = 0, above5 = 0;  // share of known pixels with endpoint error > 1, 3, 5
};

// A reference vector is unknown when a component's magnitude exceeds 1e9
// (the .flo convention); the scene generator writes this value into both channels.
inline constexpr float kUnknownFlow = 1e10f;
inline bool isUnknownFlow(float u, float v) {
  return std::fabs(u) > 1e9f || std::fabs(v) > 1e9f;
}

// Whether a vector takes part in the figures: finite, each component within
// +-1e9.
bool isKnownVector(float u, float v);

// Throws std::invalid_argument unless both are two-channel fields of the
// same size. Where no pixel is known in both, every mean and share is NaN.
// With a mask (width x height x 1), only pixels where it is above 0 take part.
FlowErrors evaluateFlow(const CTensor<float>& flow, const CTensor<float>& reference,
                        const CTensor<float>* mask = nullptr);

// The pixels near motion boundaries: 1 within `distance` pixels (Euclidean) of a pixel whose
// known reference vector differs by more than `jump` pixels from a known 4-neighbour's, else 0.
CTensor<float> motionBoundaryBand(const CTensor<float>& reference, float distance = 3.0f,
                                  float jump = 1.0f);

// The figures as trell-eval prints them, one per line:
//   known: K of N pixels
//   unknown in the flow: U pixels   (only when U > 0)
//   average endpoint error: E px
//   average angular error: A deg
//   endpoint error > 1 px: P %   (and > 3 px, > 5 px)
void printFlowErrors(std::FILE* out, const FlowErrors& errors);

}  // namespace trl::tools
