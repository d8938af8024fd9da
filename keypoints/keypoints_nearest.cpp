#include "keypoints/keypoints_nearest.h"

#include <limits>

#include "device/parallel.h"

namespace trl::keypoints {

namespace {
// Query rows per chunk of the parallel loop: enough work per chunk (a few million
// operations at the usual counts) that handing chunks out costs nothing.
constexpr long kRowsPerChunk = 16;
}  // namespace

std::vector<NearestTwo> nearestTwo(const float* query, int queryCount, const float* candidates,
                                   int candidateCount, int dim) {
  std::vector<NearestTwo> result(queryCount > 0 ? queryCount : 0);
  if (queryCount <= 0 || candidateCount <= 0) return result;
  // Candidates transposed (component-major), so that one component of consecutive candidates
  // is contiguous and the distance loop vectorises across candidates.
  std::vector<float> transposed(static_cast<size_t>(dim) * candidateCount);
  for (int j = 0; j < candidateCount; ++j)
    for (int k = 0; k < dim; ++k)
      transposed[static_cast<size_t>(k) * candidateCount + j] =
          candidates[static_cast<size_t>(j) * dim + k];
  const float inf = std::numeric_limits<float>::infinity();
  device::parallelForChunks(queryCount, kRowsPerChunk, [&](long begin, long end) {
    std::vector<float> squared(candidateCount);
    for (long i = begin; i < end; ++i) {
      const float* q = query + static_cast<size_t>(i) * dim;
      std::fill(squared.begin(), squared.end(), 0.0f);
      for (int k = 0; k < dim; ++k) {
        const float qk = q[k];
        const float* column = transposed.data() + static_cast<size_t>(k) * candidateCount;
        for (int j = 0; j < candidateCount; ++j) {
          const float d = qk - column[j];
          squared[j] += d * d;
        }
      }
      NearestTwo n{-1, inf, inf};
      for (int j = 0; j < candidateCount; ++j) {
        if (squared[j] < n.bestSquared) {
          n.secondSquared = n.bestSquared;
          n.bestSquared = squared[j];
          n.best = j;
        } else if (squared[j] < n.secondSquared) {
          n.secondSquared = squared[j];
        }
      }
      result[i] = n;
    }
  });
  return result;
}

}  // namespace trl::keypoints
