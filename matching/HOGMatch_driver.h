// The matching driver: from two images to the match field (displacement planes matchU,
// matchV and weight plane matchWeight) that pulls the variational solution towards the
// accepted descriptor matches; on device planes, on packed host images, and on host-computed
// descriptor fields.
#pragma once

// Device planes: images of `channels` planes (at least three) and the three field planes, all
// with rows of `pitch` floats. Lays out the grid x = 12, 16, ... < width - 12 (y likewise),
// computes both descriptor fields, the confidence and the energies, searches forwards and
// backwards and writes the consistent matches into the field, which it clears first. Prints
// the grid line and the running totals of the descriptor and matching timers. Throws
// std::invalid_argument, before any work, for a side of 24 pixels or less (no grid point),
// fewer than three channels or a pitch below the width.
void gCreateAndMatchHOG(float* img1, float* img2, float* matchU, float* matchV, float* matchWeight,
                        int height, int width, int pitch, int channels);

// Packed host images (channels * height rows of width floats) and packed host field planes
// (height rows of width floats); prints "Hog over". The same input rules.
void createAndMatchHOG(float* img1, float* img2, float* matchU, float* matchV, float* matchWeight,
                       int height, int width, int channels);

// Packed host arrays: images of three planes, descriptor fields of 15 planes and the
// confidence plane of the first image; writes the three field planes (weight first, width
// before height). Grid x = 4, 8, ... < width - 4 (y likewise). Prints the confidence means,
// the energies at two fixed pixels ("nan" for a pixel outside the image), the first forward
// matches and the first consistency results. Throws std::invalid_argument for a side of 8
// pixels or less.
void HOGMatch(float* img1, float* img2, float* hog1, float* hog2, float* conf, float* matchWeight,
              float* matchU, float* matchV, int width, int height);
