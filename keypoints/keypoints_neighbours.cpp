/*
 * Sorts match positions into a grid of square cells and answers nearest-neighbour queries by
 * walking outwards from the query's cell, ring by ring, until no farther cell can improve the
 * result. The vetting builds one such index over all matches, asks it for each match's neighbours,
 * takes the median of their displacements and keeps the match if its own displacement is close
 * enough. The index is not modified after construction, so the parallel loop shares it without
 * locking.
 */
#include "keypoints/keypoints_neighbours.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "device/parallel.h"

namespace trl::keypoints {

namespace {
// About this many matches per bucket: fewer means more empty buckets to visit, more means
// more distances per bucket.
constexpr float kMatchesPerCell = 2.0f;
}  // namespace

NeighbourIndex::NeighbourIndex(const matching::Correspondences& matches) {
  const int n = static_cast<int>(matches.size());
  mX.resize(n);
  mY.resize(n);
  float maxX = 0, maxY = 0;
  for (int i = 0; i < n; ++i) {
    mX[i] = matches[i].x1;
    mY[i] = matches[i].y1;
    if (i == 0 || mX[i] < mMinX) mMinX = mX[i];
    if (i == 0 || mY[i] < mMinY) mMinY = mY[i];
    if (i == 0 || mX[i] > maxX) maxX = mX[i];
    if (i == 0 || mY[i] > maxY) maxY = mY[i];
  }
  // The side is chosen so that a cell holds about kMatchesPerCell matches when they are spread
  // evenly: 200 matches over 100 x 100 px give sqrt(10000 * 2 / 200) = 10 px, hence 11 columns and
  // 11 rows. The lower bounds of 1 keep the side positive when all the points coincide or lie on
  // an axis-parallel line.
  const float area = std::max(1.0f, (maxX - mMinX) * (maxY - mMinY));
  mCell = std::max(1.0f, std::sqrt(area * kMatchesPerCell / std::max(1, n)));
  mColumns = static_cast<int>((maxX - mMinX) / mCell) + 1;
  mRows = static_cast<int>((maxY - mMinY) / mCell) + 1;
  std::vector<int> cellOf(n);
  mCellStart.assign(static_cast<size_t>(mColumns) * mRows + 1, 0);
  for (int i = 0; i < n; ++i) {
    const int cx = std::min(mColumns - 1, static_cast<int>((mX[i] - mMinX) / mCell));
    const int cy = std::min(mRows - 1, static_cast<int>((mY[i] - mMinY) / mCell));
    cellOf[i] = cy * mColumns + cx;
    // Counting one slot further on lets the running sum below turn counts into start offsets: cell
    // counts 2, 0, 3 become 0, 2, 2, 5.
    ++mCellStart[cellOf[i] + 1];
  }
  for (size_t c = 1; c < mCellStart.size(); ++c) mCellStart[c] += mCellStart[c - 1];
  mOrder.resize(n);
  std::vector<int> fill(mCellStart.begin(), mCellStart.end() - 1);
  for (int i = 0; i < n; ++i) mOrder[fill[cellOf[i]]++] = i;
}

std::vector<int> NeighbourIndex::nearest(float x, float y, int k, float maxDistance,
                                         int skip) const {
  std::vector<std::pair<float, int>> found;  // (squared distance, index)
  if (k <= 0 || mX.empty() || !std::isfinite(x) || !std::isfinite(y)) return {};
  const float maxSquared = maxDistance * maxDistance;
  // A query outside the grid starts from the nearest border cell.
  const int cx = std::clamp(static_cast<int>(std::floor((x - mMinX) / mCell)), 0, mColumns - 1);
  const int cy = std::clamp(static_cast<int>(std::floor((y - mMinY) / mCell)), 0, mRows - 1);
  const int maxRing = std::max(mColumns, mRows);
  auto byDistanceThenIndex = [](const std::pair<float, int>& a, const std::pair<float, int>& b) {
    return a.first < b.first || (a.first == b.first && a.second < b.second);
  };
  for (int ring = 0; ring <= maxRing; ++ring) {
    // Every point outside rings 0..ring-1 lies at least (ring - 1) cells away from (x, y)
    // (the point may sit anywhere in its own cell, or outside the grid, which only adds).
    if (ring > 0 && static_cast<int>(found.size()) >= k) {
      // With 10 px cells and the k-th match 12 px away, ring 2 (reach 10) is still searched and
      // ring 3 (reach 20) is not. The comparison is strict so that an equally distant match with a
      // lower index can still get in.
      const float reach = (ring - 1) * mCell;
      if (reach * reach > found[k - 1].first) break;
    }
    if (ring > 0) {
      const float reach = (ring - 1) * mCell;
      if (reach * reach > maxSquared) break;
    }
    for (int gy = cy - ring; gy <= cy + ring; ++gy) {
      if (gy < 0 || gy >= mRows) continue;
      const bool edgeRow = gy == cy - ring || gy == cy + ring;
      // The top and bottom rows of a ring are walked in full, the rows between only at their two
      // end cells, since inner cells belong to earlier rings.
      for (int gx = cx - ring; gx <= cx + ring; gx += (edgeRow ? 1 : 2 * ring)) {
        if (gx >= 0 && gx < mColumns) {
          const int cell = gy * mColumns + gx;
          for (int o = mCellStart[cell]; o < mCellStart[cell + 1]; ++o) {
            const int i = mOrder[o];
            if (i == skip) continue;
            const float dx = mX[i] - x, dy = mY[i] - y;
            const float d2 = dx * dx + dy * dy;
            if (d2 <= maxSquared) found.emplace_back(d2, i);
          }
        }
        if (ring == 0) break;
      }
    }
    // Sorting after each ring puts the k-th best at found[k - 1], which the stopping test above
    // reads.
    std::sort(found.begin(), found.end(), byDistanceThenIndex);
    if (static_cast<int>(found.size()) > k) found.resize(k);
  }
  std::vector<int> indices(found.size());
  for (size_t i = 0; i < found.size(); ++i) indices[i] = found[i].second;
  return indices;
}

void medianDisplacement(const matching::Correspondences& matches,
                        const std::vector<int>& neighbours, float& u, float& v) {
  u = v = 0;
  if (neighbours.empty()) return;
  std::vector<float> us, vs;
  for (int i : neighbours) {
    us.push_back(matches[i].x2 - matches[i].x1);
    vs.push_back(matches[i].y2 - matches[i].y1);
  }
  // Four values give index 1, five give index 2. The components are ranked separately, so (u, v)
  // need not be the displacement of any one neighbour.
  const size_t middle = (us.size() - 1) / 2;
  std::nth_element(us.begin(), us.begin() + middle, us.end());
  std::nth_element(vs.begin(), vs.begin() + middle, vs.end());
  u = us[middle];
  v = vs[middle];
}

matching::Correspondences vetByNeighbourMedian(const matching::Correspondences& matches,
                                               int neighbours, float tolerancePx,
                                               float toleranceShare) {
  const NeighbourIndex index(matches);
  const long n = static_cast<long>(matches.size());
  // Bytes rather than vector<bool>, whose packed bits could not be written from several threads at
  // once.
  std::vector<char> keep(n, 0);
  device::parallelFor(n, 256, [&](long i) {
    const auto& m = matches[i];
    // The match itself is skipped; at distance 0 it would otherwise vote on its own displacement.
    const std::vector<int> near = index.nearest(
        m.x1, m.y1, neighbours, std::numeric_limits<float>::infinity(), static_cast<int>(i));
    if (static_cast<int>(near.size()) < neighbours) return;
    float mu, mv;
    medianDisplacement(matches, near, mu, mv);
    const float du = (m.x2 - m.x1) - mu, dv = (m.y2 - m.y1) - mv;
    // With tolerancePx 2, toleranceShare 0.1 and a median of (30, 40), whose length is 50, the
    // limit is 7 px.
    const float tolerance = tolerancePx + toleranceShare * std::hypot(mu, mv);
    keep[i] = std::hypot(du, dv) <= tolerance;
  });
  matching::Correspondences kept;
  for (long i = 0; i < n; ++i)
    if (keep[i]) kept.push_back(matches[i]);
  return kept;
}

}  // namespace trl::keypoints
