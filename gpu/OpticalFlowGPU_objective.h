// The mean energy of a flow field between two three-channel device images: a diagnostic for
// comparing flows, not used by the solver.
#pragma once

// Mean over the width x height pixels of the robust data term of image 2 warped by (u, v)
// against image 1 (brightness, plus gradientWeight times the gradient term) and
// smoothnessWeight times the robust smoothness term of (u, v), each term summed as
// sqrt(s^2 + 1e-6). Device planes share `pitch`; the images hold three planes. The unnamed
// weight is not read. Device failures end the process.
float gObjectiveValue(float* image1, float* image2, float* u, float* v, int height, int width,
                      int pitch, float gradientWeight, float, float smoothnessWeight);
