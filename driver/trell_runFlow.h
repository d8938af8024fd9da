// The CPU reference flow driver: host descriptors and confidence, the device search through
// the host-array matcher, a host re-verification of every match it accepted, and the CPU
// coarse-to-fine solver. Also the pieces of the re-verification, for its tests.
#pragma once

#include <vector>

#include "containers/CMatrix.h"
#include "containers/CTensor.h"

// flow := flow image1 -> image2 (width x height x 2) by the CPU variational solver (SOR
// relaxation 1.85), pulled towards the descriptor matches of the device search. Both images
// are smoothed in place with the recursive Gaussian of sigma first (sigma 0 leaves them as
// they are). Re-runs the search on the host and prints a line for every accepted match on
// which host and device disagree. Prints progress, diagnostics and the running "Filter time"
// and "Var time" totals. The input rules are trell's (trl::validateFlowInput): on a violation
// std::invalid_argument is thrown before anything is touched.
void runFlow(CTensor<float>& image1, CTensor<float>& image2, CTensor<float>& flow, float sigma,
             float alpha, float beta, float gamma, float eta, int outerIterations,
             int innerIterations);

namespace trl::driver {

// One side of a descriptor search: the 15-bin descriptor field, the energy plane (sum of the
// bins) and the colour image (three packed planes), all width x height.
struct SearchField {
  const float* hog;
  const float* energy;
  const float* image;
};

// Best and runner-up of a window search; 1.0e9 at (0, 0) for what was not found.
struct SearchResult {
  float best = 1.0e9f, second = 1.0e9f;
  int bestX = 0, bestY = 0, secondX = 0, secondY = 0;
};

// The 135 values of the descriptor at (x, y): the cells (x + 4i, y + 4j), i, j in {-1, 0, 1},
// in row-major order, each cell's 15 bins inner.
void pointDescriptor(const float* hog, int width, int height, int x, int y, float descriptor[135]);

// Exhaustive search of the window [xmin, xmax] x [ymin, ymax] (rows outer, ascending) of
// `target` for the descriptor of source point (x, y) of `source`; the point and the window
// keep four pixels off every border, so that every cell lies inside the image. A candidate is
// rejected when one energy exceeds twice the other or the squared colour difference of planes 0 ...
// 2 exceeds 300 (float); the distance is the float sum of the 135 squared differences in order. A
// strictly smaller distance becomes best (the old best becomes second), else a strictly smaller
// than second becomes second. `vectorised` selects the eight-candidate path, which gives the
// same bits as the plain one.
SearchResult searchWindow(const SearchField& source, const SearchField& target, int width,
                          int height, int x, int y, int xmin, int xmax, int ymin, int ymax,
                          bool vectorised = true);

// The host re-verification: for the grid x, y = 12, 16, ... < size - 12 whose confidence
// reaches one eighth of meanConf, the forward search (+-80 pixels in [12, size - 13]) and the
// backward search from its best (+-80 in [4, size - 5]); where the backward best returns to
// within 1 pixel, prints "Error U", "Error V" and "Error C" lines for a device field that
// disagrees. The first ten searched points also print a report line. Points whose forward
// search finds no candidate are skipped. The searches run on the thread pool; the lines come
// out in grid order.
void verifyMatches(const SearchField& first, const SearchField& second, const CMatrix<float>& conf,
                   float meanConf, const CTensor<float>& matchU, const CTensor<float>& matchV,
                   const CTensor<float>& matchWeight);

// energy(i) = the float sum of the 15 bins at pixel i, in bin order.
std::vector<float> descriptorEnergy(const CTensor<float>& hog);

}  // namespace trl::driver
