#include "keypoints/keypoints_nearest.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "device/parallel.h"

namespace trl::keypoints {

namespace {
// The register block of the distance loop: kQueries queries against kTile consecutive
// candidates, so that each loaded candidate component serves four queries and each query
// component sixteen candidates (8 AVX registers of accumulators).
constexpr int kQueries = 4;
// Query rows per chunk of the parallel loop: one register block, which still holds millions of
// operations at the usual counts (handing chunks out costs nothing beside them) and reads the
// candidates once, as every block does. A stop waits for the chunks under way: with 16 rows a
// chunk at 1282 x 1110 (45,000 keypoints) took up to half a second under 4x oversubscription.
constexpr long kRowsPerChunk = kQueries;
constexpr int kLanes = 8;
constexpr int kVectors = 2;
constexpr int kTile = kLanes * kVectors;
// Eight floats as one vector (GCC's and Clang's vector extension): the compiler does not
// vectorise the register block on its own. Products and sums are plain, in the same order as
// a scalar loop would take.
typedef float Lanes __attribute__((vector_size(kLanes * sizeof(float))));
// The longest vector the register block holds (SIFT's is 128).
constexpr int kMaxDim = 256;
}  // namespace

std::vector<NearestTwo> nearestTwo(const float* query, int queryCount, const float* candidates,
                                   int candidateCount, int dim) {
  std::vector<NearestTwo> result(queryCount > 0 ? queryCount : 0);
  if (dim < 1 || dim > kMaxDim)
    throw std::invalid_argument("nearestTwo: vectors of 1 to " + std::to_string(kMaxDim) +
                                " components, got " + std::to_string(dim));
  if (queryCount <= 0 || candidateCount <= 0) return result;
  // Candidates transposed (component-major) and padded with zero candidates to whole tiles,
  // so that one component of a tile of consecutive candidates is one contiguous load.
  const int padded = (candidateCount + kTile - 1) / kTile * kTile;
  std::vector<float> transposed(static_cast<size_t>(dim) * padded, 0.0f);
  for (int j = 0; j < candidateCount; ++j)
    for (int k = 0; k < dim; ++k)
      transposed[static_cast<size_t>(k) * padded + j] =
          candidates[static_cast<size_t>(j) * dim + k];
  // Squared distance |q|^2 + |c|^2 - 2 q.c, the dot products in the register block
  // below. Exact for whole-number components up to 255 in 128 dimensions (every partial
  // sum below 2^24), as SIFT's are; otherwise rounded, in a fixed order either way.
  std::vector<float> candidateNorm(candidateCount, 0.0f);
  for (int j = 0; j < candidateCount; ++j)
    for (int k = 0; k < dim; ++k) {
      const float v = candidates[static_cast<size_t>(j) * dim + k];
      candidateNorm[j] = std::fma(v, v, candidateNorm[j]);
    }
  const float inf = std::numeric_limits<float>::infinity();
  device::parallelForChunks(queryCount, kRowsPerChunk, [&](long begin, long end) {
    for (long first = begin; first < end; first += kQueries) {
      const int block = static_cast<int>(std::min<long>(kQueries, end - first));
      // The block's queries, missing ones as zeros (their results are not kept).
      float q[kQueries][kMaxDim] = {};
      float queryNorm[kQueries] = {};
      for (int b = 0; b < block; ++b)
        for (int k = 0; k < dim; ++k) {
          q[b][k] = query[static_cast<size_t>(first + b) * dim + k];
          queryNorm[b] = std::fma(q[b][k], q[b][k], queryNorm[b]);
        }
      NearestTwo n[kQueries];
      for (auto& e : n) e = {-1, inf, inf};
      for (int j0 = 0; j0 < padded; j0 += kTile) {
        // Dot products of the block with one tile of candidates, held in registers over
        // every component.
        Lanes dot[kQueries][kVectors] = {};
        for (int k = 0; k < dim; ++k) {
          const float* column = transposed.data() + static_cast<size_t>(k) * padded + j0;
          Lanes c[kVectors];
          for (int v = 0; v < kVectors; ++v) std::memcpy(&c[v], column + v * kLanes, sizeof(Lanes));
          for (int b = 0; b < kQueries; ++b)
            for (int v = 0; v < kVectors; ++v) dot[b][v] += q[b][k] * c[v];
        }
        const int tileEnd = std::min(kTile, candidateCount - j0);
        for (int b = 0; b < block; ++b)
          for (int t = 0; t < tileEnd; ++t) {
            const float squared = std::max(0.0f, (queryNorm[b] + candidateNorm[j0 + t]) -
                                                     2.0f * dot[b][t / kLanes][t % kLanes]);
            if (squared < n[b].bestSquared) {
              n[b].secondSquared = n[b].bestSquared;
              n[b].bestSquared = squared;
              n[b].best = j0 + t;
            } else if (squared < n[b].secondSquared) {
              n[b].secondSquared = squared;
            }
          }
      }
      for (int b = 0; b < block; ++b) result[first + b] = n[b];
    }
  });
  return result;
}

}  // namespace trl::keypoints
