#include "keypoints/keypoints_nearest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "device/parallel.h"
#include "support/stop_at_question.h"

using trl::keypoints::nearestTwo;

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
  ASSERT_EQ(found.size(), size_t(queries));
  for (int i = 0; i < queries; ++i) {
    double best = INFINITY, second = INFINITY;
    int bestIndex = -1;
    for (int j = 0; j < candidates; ++j) {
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
  EXPECT_EQ(found[3].best, 7);
  EXPECT_EQ(found[3].secondSquared, found[3].bestSquared);

  const auto single = nearestTwo(q.data(), 2, c.data(), 1, dim);
  EXPECT_EQ(single[1].best, 0);
  EXPECT_TRUE(std::isinf(single[1].secondSquared));
  EXPECT_EQ(nearestTwo(q.data(), 2, c.data(), 0, dim)[0].best, -1);
  EXPECT_TRUE(nearestTwo(q.data(), 0, c.data(), 5, dim).empty());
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
