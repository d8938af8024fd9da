// Descriptor matches at any range: the match field with a search radius other than the
// method's 80 pixels. Up to 80 pixels the search stays exhaustive; beyond, each search runs
// coarse to fine: the same descriptors and search on box-reduced copies of both images cover
// the radius, then a full-resolution search in a small window around each coarse candidate
// competes with the method's own +-80 window for the match, with the energy and colour
// rejections, the distance, the forward-backward check and the weight of the exhaustive
// search.
#pragma once

namespace trl::matching {

inline constexpr int kMinSearchRadius = 8;

// Throws std::invalid_argument naming the value unless kMinSearchRadius <= radius <= the
// larger image side; the method's 80 is accepted at every size.
void checkSearchRadius(const char* who, int radius, int width, int height);

// How a search of `radius` pixels runs on images of width x height: factor 1 is the
// exhaustive search of that radius at full resolution; a factor above 1 searches
// +-coarseRadius on copies reduced by `factor` (coarseWidth x coarseHeight), then
// +-refineRadius at full resolution around each coarse candidate.
struct WidePlan {
  int factor = 1;
  int coarseWidth = 0, coarseHeight = 0;
  int coarseRadius = 0;
  int refineRadius = 0;
};
WidePlan widePlan(int radius, int width, int height);

// gCreateAndMatchHOG with a search radius (same planes, same output lines, same input
// rules, and the radius checked by checkSearchRadius). Radius 80 is gCreateAndMatchHOG.
void createAndMatchHOGWithin(float* img1, float* img2, float* matchU, float* matchV,
                             float* matchWeight, int height, int width, int pitch, int channels,
                             int radius);

// The planes one matching run shares between its passes (device, one pitch).
struct MatchPlanes {
  float *img1, *img2, *hog1, *hog2, *conf, *energy1, *energy2;
  float meanConf;
  int height, width, pitch, channels;
};

// Outputs of one search pass, per point (device arrays; matchX and matchY cleared to 0).
struct PassOutputs {
  int *matchX, *matchY;
  float *bestDist, *secondDist;
};

// The forward pass from the n grid points and the backward pass from the forward matches
// (both coarse to fine as planned for `radius`, each with the method's window beside it),
// written into fwd and bwd. The consistency check that follows is the exhaustive search's.
void wideSearchBothWays(const MatchPlanes& m, const int* pointX, const int* pointY, int n,
                        const PassOutputs& fwd, const PassOutputs& bwd, int radius);

}  // namespace trl::matching
