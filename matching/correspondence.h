// A sparse correspondence between the two images of a pair: a point of the first image and the
// point of the second it moved to, with the cost its source gave it. The descriptor matches and
// other sparse match sources hand their results over in this form, so that the stages that vet
// and interpolate matches take every source alike.
#pragma once

#include <vector>

namespace trl::matching {

struct Correspondence {
  float x1 = 0, y1 = 0;  // in the first image, pixels (x to the right, y down)
  float x2 = 0, y2 = 0;  // in the second image, pixels
  float cost = 0;        // the source's matching cost; lower is better, comparable within a source
};

using Correspondences = std::vector<Correspondence>;

}  // namespace trl::matching
