#include "keypoints/keypoints_neighbours.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

using trl::keypoints::NeighbourIndex;
using trl::keypoints::vetByNeighbourMedian;
using trl::matching::Correspondences;

// The bucket search against a scan of every point: clustered and spread points, queries
// inside and outside the points' box, a distance cap, ties on a lattice.
TEST(NeighbourIndex, FindsWhatAFullScanFinds) {
  Correspondences points;
  std::uint64_t state = 12345;
  auto uniform = [&state](float lo, float hi) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return lo + (hi - lo) * static_cast<float>(state >> 40) / static_cast<float>(1 << 24);
  };
  for (int i = 0; i < 300; ++i) points.push_back({uniform(0, 640), uniform(0, 480), 0, 0, 0});
  for (int i = 0; i < 200; ++i) points.push_back({uniform(300, 310), uniform(20, 25), 0, 0, 0});
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x) points.push_back({500.0f + 4 * x, 400.0f + 4 * y, 0, 0, 0});
  const NeighbourIndex index(points);
  struct Query {
    float x, y;
    int k;
    float maxDistance;
    int skip;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Query queries[] = {{320, 240, 8, inf, -1},   {305, 22, 12, inf, 350},
                           {-200, -90, 5, inf, -1},  {508, 408, 9, inf, -1},
                           {900, 100, 3, 50.0f, -1}, {100, 400, 20, 60.0f, 3},
                           {320, 240, 0, inf, -1},   {10, 10, 1000, inf, -1}};
  for (const Query& q : queries) {
    std::vector<std::pair<float, int>> all;
    for (int i = 0; i < static_cast<int>(points.size()); ++i) {
      if (i == q.skip) continue;
      const float dx = points[i].x1 - q.x, dy = points[i].y1 - q.y;
      if (dx * dx + dy * dy <= q.maxDistance * q.maxDistance)
        all.emplace_back(dx * dx + dy * dy, i);
    }
    std::sort(all.begin(), all.end());
    all.resize(std::min<size_t>(all.size(), q.k));
    std::vector<int> expected;
    for (const auto& e : all) expected.push_back(e.second);
    EXPECT_EQ(index.nearest(q.x, q.y, q.k, q.maxDistance, q.skip), expected)
        << "query (" << q.x << ", " << q.y << "), k " << q.k;
  }
}

TEST(NeighbourMedianVetting, DropsTheStrayAndTheLonely) {
  // A 6 x 6 lattice moving (40, 0) with one stray moving (40, 15), a second one just within
  // the tolerance (8 px + 10 % of 40 = 12 px), and a distant pair whose neighbours are the
  // lattice, not each other.
  Correspondences m;
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 6; ++x) {
      const float dv = (x == 2 && y == 2) ? 15.0f : (x == 4 && y == 3) ? 11.5f : 0.0f;
      m.push_back({10.0f * x, 10.0f * y, 10.0f * x + 40, 10.0f * y + dv, 0});
    }
  m.push_back({500, 500, 400, 400, 0});
  m.push_back({505, 500, 405, 400, 0});
  const Correspondences kept = vetByNeighbourMedian(m, 8, 8.0f, 0.1f);
  ASSERT_EQ(kept.size(), 35u);
  for (const auto& k : kept) EXPECT_FALSE(k.x1 == 20 && k.y1 == 20) << "the stray stayed";
  EXPECT_EQ(vetByNeighbourMedian(Correspondences(m.begin(), m.begin() + 8), 8, 8, 0.1f).size(), 0u)
      << "eight matches have seven neighbours each";
}
