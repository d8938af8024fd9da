// Nearest-neighbour search between two sets of descriptor vectors: for every vector of one
// set, the nearest and second-nearest of the other by squared Euclidean distance, among all of
// them or among those whose keypoint lies within a square window around the query's. Each
// distance is summed in a fixed order, so results are the same for every thread count; for
// whole-number components up to 255 (SIFT's) they are exact.
#pragma once

#include <vector>

namespace trl::keypoints {

struct NearestTwo {
  int best = -1;                             // index into the searched set; -1 when it is empty
  float bestSquared = 0, secondSquared = 0;  // +infinity where there is no such candidate
};

// `query` holds queryCount rows and `candidates` candidateCount rows of `dim` floats,
// row-major, dim at most 256 (std::invalid_argument otherwise). Ties go to the lower index.
std::vector<NearestTwo> nearestTwo(const float* query, int queryCount, const float* candidates,
                                   int candidateCount, int dim);

// As nearestTwo, but each query sees only the candidates within `radius` px of it on both axes
// (|dx| <= radius and |dy| <= radius), found through a grid of cells over the candidates'
// positions: the work grows with the number of vectors times the candidates in a window, not
// with the product of the counts. `queryXY` and `candidateXY` hold one (x, y) pair per row.
// Throws std::invalid_argument for a bad dim, a radius that is not positive and finite, or a
// position that is not finite.
std::vector<NearestTwo> nearestTwoWithin(const float* query, const float* queryXY, int queryCount,
                                         const float* candidates, const float* candidateXY,
                                         int candidateCount, int dim, float radius);

}  // namespace trl::keypoints
