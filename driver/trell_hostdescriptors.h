// Host versions of the orientation-histogram descriptor field and of the confidence map, on
// the image containers with the CPU filters; a scalar edge-strength measure; and two
// diagnostics that print host and device results of fixed pixels side by side.
#pragma once

#include "containers/CMatrix.h"
#include "containers/CTensor.h"

// Resizes `hog` to (xSize, ySize, 15) and fills it: every channel of `image` adds its gradient
// magnitude in the bin of its signed orientation (24 degrees per bin, bin 0 from -pi), the bins
// are smoothed with three orientation taps (edge bins mirrored, then the two end bins wrapped
// into each other) and pooled by a 7 x 7 box.
void computeHOG(CTensor<float>& image, CTensor<float>& hog);

// Resizes `conf` to (xSize, ySize): gradient magnitude times the smaller eigenvalue of the
// structure tensor smoothed with a recursive Gaussian of standard deviation 4. The second
// argument is not read.
void computeConfidence(CTensor<float>& image, CTensor<float>& ignored, CMatrix<float>& conf);

// (0.7 * largest + 0.3 * mean gradient magnitude)^2 / 10^4 over the image's pixels.
float edgeStrength(CTensor<float>& image);

// Prints the host and device descriptor values of pixel (108, 108), then the host and device
// bin-5 values of the block x, y = 150 ... 158 with their sums and means. A part whose pixels
// lie outside the image is left out.
void HOGCheck(CTensor<float> image);

// Prints the host and device confidence of the block x, y = 100 ... 106 (left out when the
// image is smaller than 107 x 107), then both sums and means over the whole image.
void confCheck(CTensor<float> image);

namespace trl::driver {

// The orientation taps (standard deviation 0.8, radius 1, normalised) as the host builds them.
void orientationTaps(float taps[3]);

// The bin smoothing of computeHOG on a raw 15-bin histogram field, in place: the three-tap
// filter across bins with the edge bin repeated, then the wrap of the two end bins into each
// other, s0' = t0 s14 + (1 - t0) s0 and s14' = t2 s0 + (1 - t0) s14.
void smoothOrientationBins(CTensor<float>& hog);

}  // namespace trl::driver
