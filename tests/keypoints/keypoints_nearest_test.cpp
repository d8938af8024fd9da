#include "keypoints/keypoints_nearest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "device/parallel.h"
#include "support/stop_at_question.h"

using trl::keypoints::nearestTwo;

namespace {

// Each query's nearest two among the candidates that `reach(i, j)` lets through, by a plain
// scan in double precision, checked against what the search found.
template <class Reach>
void expectPlainScan(const std::vector<trl::keypoints::NearestTwo>& found,
                     const std::vector<float>& q, const std::vector<float>& c, int dim,
                     const Reach& reach) {
  const int queries = int(q.size()) / dim, candidates = int(c.size()) / dim;
  ASSERT_EQ(found.size(), size_t(queries));
  for (int i = 0; i < queries; ++i) {
    double best = INFINITY, second = INFINITY;
    int bestIndex = -1;
    for (int j = 0; j < candidates; ++j) {
      if (!reach(i, j)) continue;
      double s = 0;
      for (int k = 0; k < dim; ++k) s += std::pow(double(q[i * dim + k]) - c[j * dim + k], 2);
      if (s < best)
        second = best, best = s, bestIndex = j;
      else if (s < second)
        second = s;
    }
    EXPECT_EQ(found[i].best, bestIndex) << "query " << i;
    EXPECT_EQ(found[i].bestSquared, best) << "query " << i;
    EXPECT_EQ(found[i].secondSquared, second) << "query " << i;
  }
}

}  // namespace

// Against a plain scan in double precision, on whole-number vectors as SIFT gives: duplicated
// candidates (a tie goes to the lower index, and the second-best equals the best), odd counts,
// a single candidate and empty sets.
TEST(NearestTwo, MatchesAPlainScan) {
  const int dim = 128, queries = 37, candidates = 53;
  std::vector<float> q(queries * dim), c(candidates * dim);
  std::uint64_t state = 99;
  auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<float>((state >> 33) % 256);
  };
  for (float& v : q) v = next();
  for (float& v : c) v = next();
  for (int k = 0; k < dim; ++k) c[40 * dim + k] = c[7 * dim + k];     // a duplicate candidate
  for (int k = 0; k < dim; ++k) q[3 * dim + k] = c[7 * dim + k] + 1;  // nearest to the pair
  std::vector<trl::keypoints::NearestTwo> found;
  {
    trl::device::ScopedThreadCount threads(3);
    found = nearestTwo(q.data(), queries, c.data(), candidates, dim);
  }
  expectPlainScan(found, q, c, dim, [](int, int) { return true; });
  EXPECT_EQ(found[3].best, 7);
  EXPECT_EQ(found[3].secondSquared, found[3].bestSquared);

  const auto single = nearestTwo(q.data(), 2, c.data(), 1, dim);
  EXPECT_EQ(single[1].best, 0);
  EXPECT_TRUE(std::isinf(single[1].secondSquared));
  EXPECT_EQ(nearestTwo(q.data(), 2, c.data(), 0, dim)[0].best, -1);
  EXPECT_TRUE(nearestTwo(q.data(), 0, c.data(), 5, dim).empty());
}

// The windowed search against a plain scan of the candidates inside each query's window:
// points on the window's edge (inside), a duplicate candidate in another cell (the tie goes
// to the lower index), queries with no candidate or a single one in reach, and queries and
// candidates spread over a few hundred pixels so that the windows cross many cells.
TEST(NearestTwoWithin, MatchesAPlainScanOfEachWindow) {
  const int dim = 16, queries = 61, candidates = 97;
  const float radius = 40;
  std::vector<float> q(queries * dim), c(candidates * dim), qxy(2 * queries), cxy(2 * candidates);
  std::uint64_t state = 7;
  auto next = [&state](int range) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<float>((state >> 33) % range);
  };
  for (float& v : q) v = next(256);
  for (float& v : c) v = next(256);
  for (float& v : qxy) v = next(300);
  for (float& v : cxy) v = next(300);
  // Candidate 60 repeats candidate 5 in an earlier cell, both in reach of query 0, whose vector is
  // nearest to theirs; candidate 61 sits exactly on query 0's window edge.
  qxy[0] = 100, qxy[1] = 100;
  cxy[10] = 130, cxy[11] = 110, cxy[120] = 70, cxy[121] = 90, cxy[122] = 140, cxy[123] = 60;
  for (int k = 0; k < dim; ++k) c[60 * dim + k] = c[5 * dim + k], q[k] = c[5 * dim + k] + 1;
  // Query 1 far from every candidate, query 2 with only candidate 0 in reach.
  qxy[2] = 5000, qxy[3] = 5000, qxy[4] = -400, qxy[5] = -400, cxy[0] = -430, cxy[1] = -370;
  std::vector<trl::keypoints::NearestTwo> found;
  {
    trl::device::ScopedThreadCount threads(3);
    found = trl::keypoints::nearestTwoWithin(q.data(), qxy.data(), queries, c.data(), cxy.data(),
                                             candidates, dim, radius);
  }
  expectPlainScan(found, q, c, dim, [&](int i, int j) {
    return std::fabs(cxy[2 * j] - qxy[2 * i]) <= radius &&
           std::fabs(cxy[2 * j + 1] - qxy[2 * i + 1]) <= radius;
  });
  EXPECT_EQ(found[0].best, 5);
  EXPECT_EQ(found[0].secondSquared, found[0].bestSquared);
  EXPECT_EQ(found[1].best, -1);
  EXPECT_EQ(found[2].best, 0);
  EXPECT_TRUE(std::isinf(found[2].secondSquared));
  // A window as large as the scene gives the exhaustive search's answer.
  const auto everywhere = trl::keypoints::nearestTwoWithin(q.data(), qxy.data(), queries, c.data(),
                                                           cxy.data(), candidates, dim, 1e6f);
  const auto exhaustive = nearestTwo(q.data(), queries, c.data(), candidates, dim);
  for (int i = 0; i < queries; ++i) {
    EXPECT_EQ(everywhere[i].best, exhaustive[i].best) << "query " << i;
    EXPECT_EQ(everywhere[i].secondSquared, exhaustive[i].secondSquared) << "query " << i;
  }
}

TEST(NearestTwoWithin, RefusesBadRadiiAndPositions) {
  const float v[4] = {1, 2, 3, 4}, xy[2] = {0, 0}, bad[2] = {NAN, 0};
  using trl::keypoints::nearestTwoWithin;
  EXPECT_THROW(nearestTwoWithin(v, xy, 1, v, xy, 1, 4, 0.0f), std::invalid_argument);
  EXPECT_THROW(nearestTwoWithin(v, xy, 1, v, xy, 1, 4, INFINITY), std::invalid_argument);
  EXPECT_THROW(nearestTwoWithin(v, bad, 1, v, xy, 1, 4, 8.0f), std::invalid_argument);
  EXPECT_THROW(nearestTwoWithin(v, xy, 1, v, bad, 1, 4, 8.0f), std::invalid_argument);
}

// A stop request reaches the search between its chunks of query rows: from any question on,
// the search ends with Stopped (on one thread the questions come in a fixed order).
TEST(NearestTwo, AStopEndsTheSearchAtItsNextChunk) {
  const int dim = 128, queries = 200, candidates = 30;
  const std::vector<float> q(queries * dim, 1.0f), c(candidates * dim, 2.0f);
  const trl::device::ScopedThreadCount one(1);
  auto run = [&](long stopAt) {
    StopAtQuestion token(stopAt);
    const trl::device::ScopedWorkContext stops(token);
    nearestTwo(q.data(), queries, c.data(), candidates, dim);
    return token.asked.load();
  };
  const long questions = run(0);
  ASSERT_GT(questions, 2);
  for (long k : {1L, questions / 2, questions})
    EXPECT_THROW(run(k), trl::device::Stopped) << "question " << k;
}
