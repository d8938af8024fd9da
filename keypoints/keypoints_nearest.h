// Exhaustive nearest-neighbour search between two sets of descriptor vectors: for every
// vector of one set, the nearest and second-nearest of the other by squared Euclidean
// distance. Each distance is summed in a fixed order, so results are the same for every
// thread count; for whole-number components up to 255 (SIFT's) they are exact.
#pragma once

#include <vector>

namespace trl::keypoints {

struct NearestTwo {
  int best = -1;                             // index into the searched set; -1 when it is empty
  float bestSquared = 0, secondSquared = 0;  // second: +infinity with a single candidate
};

// `query` holds queryCount rows and `candidates` candidateCount rows of `dim` floats,
// row-major, dim at most 256 (std::invalid_argument otherwise). Ties go to the lower index.
std::vector<NearestTwo> nearestTwo(const float* query, int queryCount, const float* candidates,
                                   int candidateCount, int dim);

}  // namespace trl::keypoints
