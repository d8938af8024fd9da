#include "keypoints/keypoints_nearest.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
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
// Cells of the windowed search per window side: a block's window is widened to whole cells,
// by at most two cells per axis (about a quarter more candidates with 8).
constexpr float kCellsPerWindow = 8.0f;

void checkDim(int dim) {
  if (dim < 1 || dim > kMaxDim)
    throw std::invalid_argument("nearestTwo: vectors of 1 to " + std::to_string(kMaxDim) +
                                " components, got " + std::to_string(dim));
}

// The candidates in a given order, transposed (component-major) and followed by kTile zero
// candidates, so that one component of a tile of consecutive candidates is one contiguous
// load from any start; and their squared norms.
struct CandidateColumns {
  int count = 0, stride = 0;
  std::vector<float> columns, norms;
  std::vector<int> index;  // the candidate's row in the caller's set

  CandidateColumns(const float* candidates, std::vector<int> order, int dim)
      : count(static_cast<int>(order.size())),
        stride(count + kTile),
        columns(static_cast<size_t>(dim) * stride, 0.0f),
        norms(count, 0.0f),
        index(std::move(order)) {
    for (int j = 0; j < count; ++j) {
      const float* row = candidates + static_cast<size_t>(index[j]) * dim;
      for (int k = 0; k < dim; ++k) {
        columns[static_cast<size_t>(k) * stride + j] = row[k];
        norms[j] = std::fma(row[k], row[k], norms[j]);
      }
    }
  }
};

// A block of up to kQueries queries and the nearest two of each so far.
struct QueryBlock {
  int size = 0;
  float q[kQueries][kMaxDim] = {};  // missing queries as zeros (their results are not kept)
  float norm[kQueries] = {};
  NearestTwo found[kQueries];

  QueryBlock(const float* query, const int* rows, int count, int dim) : size(count) {
    const float inf = std::numeric_limits<float>::infinity();
    for (int b = 0; b < count; ++b) {
      for (int k = 0; k < dim; ++k) {
        q[b][k] = query[static_cast<size_t>(rows[b]) * dim + k];
        norm[b] = std::fma(q[b][k], q[b][k], norm[b]);
      }
      found[b] = {-1, inf, inf};
    }
  }

  // Squared distances |q|^2 + |c|^2 - 2 q.c to the columns' candidates [begin, end) that
  // accept(b, j) lets through, folded into the nearest two. The dot products come from the
  // register block below; exact for whole-number components up to 255 in 128 dimensions
  // (every partial sum below 2^24), as SIFT's are; otherwise rounded, in a fixed order either
  // way, the same for a candidate in any lane of any tile. Ties go to the lower index.
  template <class Accept>
  void scan(const CandidateColumns& c, int begin, int end, int dim, const Accept& accept) {
    for (int j0 = begin; j0 < end; j0 += kTile) {
      Lanes dot[kQueries][kVectors] = {};
      for (int k = 0; k < dim; ++k) {
        const float* column = c.columns.data() + static_cast<size_t>(k) * c.stride + j0;
        Lanes v[kVectors];
        for (int l = 0; l < kVectors; ++l) std::memcpy(&v[l], column + l * kLanes, sizeof(Lanes));
        for (int b = 0; b < kQueries; ++b)
          for (int l = 0; l < kVectors; ++l) dot[b][l] += q[b][k] * v[l];
      }
      const int tileEnd = std::min(kTile, end - j0);
      for (int b = 0; b < size; ++b)
        for (int t = 0; t < tileEnd; ++t) {
          const int j = j0 + t;
          if (!accept(b, j)) continue;
          const float squared =
              std::max(0.0f, (norm[b] + c.norms[j]) - 2.0f * dot[b][t / kLanes][t % kLanes]);
          NearestTwo& n = found[b];
          const int index = c.index[j];
          if (squared < n.bestSquared || (squared == n.bestSquared && index < n.best)) {
            n.secondSquared = n.bestSquared;
            n.bestSquared = squared;
            n.best = index;
          } else if (squared < n.secondSquared) {
            n.secondSquared = squared;
          }
        }
    }
  }
};

std::vector<int> identityOrder(int count) {
  std::vector<int> order(count);
  std::iota(order.begin(), order.end(), 0);
  return order;
}

// A grid of square cells over the candidates' positions, the candidates ordered by cell
// (rows of cells top to bottom, each left to right; by index within a cell), so that the
// cells of one row of a window hold consecutive candidates.
struct CellGrid {
  float originX = 0, originY = 0, cell = 1;
  int columns = 1, rows = 1;
  std::vector<int> order;  // candidate indices, by cell
  std::vector<int> start;  // start[c] .. start[c + 1]: cell c's candidates in `order`

  CellGrid(const float* xy, int count, float cellSide) {
    float maxX = 0, maxY = 0;
    if (count > 0) originX = maxX = xy[0], originY = maxY = xy[1];
    for (int i = 1; i < count; ++i) {
      originX = std::min(originX, xy[2 * i]), maxX = std::max(maxX, xy[2 * i]);
      originY = std::min(originY, xy[2 * i + 1]), maxY = std::max(maxY, xy[2 * i + 1]);
    }
    // Cells only group the work (the window test is exact), so widely spread points may get
    // wider cells: at most kMaxCellsPerAxis per axis.
    cell = std::max(
        {cellSide, (maxX - originX) / kMaxCellsPerAxis, (maxY - originY) / kMaxCellsPerAxis});
    columns = 1 + static_cast<int>((maxX - originX) / cell);
    rows = 1 + static_cast<int>((maxY - originY) / cell);
    std::vector<int> cellOf(count);
    start.assign(static_cast<size_t>(columns) * rows + 1, 0);
    for (int i = 0; i < count; ++i) {
      cellOf[i] = row(xy[2 * i + 1]) * columns + column(xy[2 * i]);
      ++start[cellOf[i] + 1];
    }
    std::partial_sum(start.begin(), start.end(), start.begin());
    order.resize(count);
    std::vector<int> next(start.begin(), start.end() - 1);
    for (int i = 0; i < count; ++i) order[next[cellOf[i]]++] = i;
  }

  // The cell column or row of a coordinate, clamped to the grid (monotone in the coordinate,
  // so the cells from that of a low coordinate to that of a high one hold every point between).
  int column(float x) const { return clamped(std::floor((x - originX) / cell), columns); }
  int row(float y) const { return clamped(std::floor((y - originY) / cell), rows); }

 private:
  static constexpr float kMaxCellsPerAxis = 1024.0f;
  static int clamped(float c, int cells) {
    return c <= 0 ? 0 : c >= float(cells - 1) ? cells - 1 : static_cast<int>(c);
  }
};

void checkPositions(const float* xy, int count, const char* which) {
  for (int i = 0; i < 2 * count; ++i)
    if (!std::isfinite(xy[i]))
      throw std::invalid_argument(std::string("nearestTwoWithin: the ") + which + " position " +
                                  std::to_string(i / 2) + " is not finite");
}

}  // namespace

std::vector<NearestTwo> nearestTwo(const float* query, int queryCount, const float* candidates,
                                   int candidateCount, int dim) {
  std::vector<NearestTwo> result(queryCount > 0 ? queryCount : 0);
  checkDim(dim);
  if (queryCount <= 0 || candidateCount <= 0) return result;
  const CandidateColumns columns(candidates, identityOrder(candidateCount), dim);
  const std::vector<int> rows = identityOrder(queryCount);
  device::parallelForChunks(queryCount, kRowsPerChunk, [&](long begin, long end) {
    for (long first = begin; first < end; first += kQueries) {
      const int size = static_cast<int>(std::min<long>(kQueries, end - first));
      QueryBlock block(query, rows.data() + first, size, dim);
      block.scan(columns, 0, candidateCount, dim, [](int, int) { return true; });
      for (int b = 0; b < size; ++b) result[first + b] = block.found[b];
    }
  });
  return result;
}

std::vector<NearestTwo> nearestTwoWithin(const float* query, const float* queryXY, int queryCount,
                                         const float* candidates, const float* candidateXY,
                                         int candidateCount, int dim, float radius) {
  std::vector<NearestTwo> result(queryCount > 0 ? queryCount : 0);
  checkDim(dim);
  if (!(radius > 0) || !std::isfinite(radius))
    throw std::invalid_argument("nearestTwoWithin: the radius must be positive and finite, got " +
                                std::to_string(radius));
  if (queryCount <= 0) return result;
  checkPositions(queryXY, queryCount, "query");
  checkPositions(candidateXY, std::max(candidateCount, 0), "candidate");
  const float inf = std::numeric_limits<float>::infinity();
  if (candidateCount <= 0) {
    for (NearestTwo& n : result) n = {-1, inf, inf};
    return result;
  }
  const CellGrid grid(candidateXY, candidateCount, std::max(1.0f, 2 * radius / kCellsPerWindow));
  const CandidateColumns columns(candidates, grid.order, dim);
  std::vector<float> ordered(2 * static_cast<size_t>(candidateCount));  // positions, by cell
  for (int j = 0; j < candidateCount; ++j) {
    ordered[2 * j] = candidateXY[2 * grid.order[j]];
    ordered[2 * j + 1] = candidateXY[2 * grid.order[j] + 1];
  }
  // The queries by the cell they fall into, so that a block's window spans few cells.
  const CellGrid queryCells(queryXY, queryCount, grid.cell);
  const std::vector<int>& rows = queryCells.order;
  device::parallelForChunks(queryCount, kRowsPerChunk, [&](long begin, long end) {
    for (long first = begin; first < end; first += kQueries) {
      const int size = static_cast<int>(std::min<long>(kQueries, end - first));
      QueryBlock block(query, rows.data() + first, size, dim);
      float x[kQueries], y[kQueries];
      float minX = inf, maxX = -inf, minY = inf, maxY = -inf;
      for (int b = 0; b < size; ++b) {
        x[b] = queryXY[2 * rows[first + b]], y[b] = queryXY[2 * rows[first + b] + 1];
        minX = std::min(minX, x[b]), maxX = std::max(maxX, x[b]);
        minY = std::min(minY, y[b]), maxY = std::max(maxY, y[b]);
      }
      auto within = [&](int b, int j) {
        return std::fabs(ordered[2 * j] - x[b]) <= radius &&
               std::fabs(ordered[2 * j + 1] - y[b]) <= radius;
      };
      // The cells that hold every candidate of the block's windows (a pixel wider each way,
      // so that rounding never leaves one out: the exact test is `within`).
      const int column0 = grid.column(minX - radius - 1), column1 = grid.column(maxX + radius + 1);
      const int row0 = grid.row(minY - radius - 1), row1 = grid.row(maxY + radius + 1);
      for (int r = row0; r <= row1; ++r) {
        const int cells = r * grid.columns;
        block.scan(columns, grid.start[cells + column0], grid.start[cells + column1 + 1], dim,
                   within);
      }
      for (int b = 0; b < size; ++b) result[rows[first + b]] = block.found[b];
    }
  });
  return result;
}

}  // namespace trl::keypoints
