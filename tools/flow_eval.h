// Error figures of a flow field against a reference field, as trell-eval
// prints them; unknown reference vectors (a component beyond +-1e9) are left
// out.
#pragma once

#include <cstdio>

#include "containers/CTensor.h"

namespace trl::tools {

struct FlowErrors {
  long long pixels = 0;                       // pixels of the field
  long long known = 0;                        // pixels with a known reference vector
  double endpointError = 0;                   // mean |flow - reference| in pixels
  double angularError = 0;                    // mean angle between (u, v, 1) vectors, degrees
  double above1 = 0, above3 = 0, above5 = 0;  // share of known pixels with endpoint error > 1, 3, 5
};

// Throws std::invalid_argument unless both are two-channel fields of the
// same size. With no known reference vector every mean and share is NaN.
FlowErrors evaluateFlow(const CTensor<float>& flow, const CTensor<float>& reference);

// The figures as trell-eval prints them, one per line:
//   known: K of N pixels
//   average endpoint error: E px
//   average angular error: A deg
//   endpoint error > 1 px: P %   (and > 3 px, > 5 px)
void printFlowErrors(std::FILE* out, const FlowErrors& errors);

}  // namespace trl::tools
