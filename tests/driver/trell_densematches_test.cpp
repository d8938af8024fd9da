// The dense coarse-to-fine search: its consistent matches follow known motion far beyond the
// method's window in both directions, do not depend on the thread count, and bad input is
// refused while an image too small for a pyramid still works.
#include "driver/trell_densematches.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "device/parallel.h"
#include "support/scenes.h"

namespace {

using trl::matching::Correspondences;

// The share of `matches` that end within 1.5 px of (x1 + dx, y1 + dy).
double shareRight(const Correspondences& matches, float dx, float dy) {
  int right = 0;
  for (const auto& m : matches) right += std::hypot(m.x2 - m.x1 - dx, m.y2 - m.y1 - dy) <= 1.5f;
  return matches.empty() ? 0.0 : double(right) / double(matches.size());
}

TEST(DenseMatches, FollowMotionBeyondTheMethodsWindowInBothDirections) {
  // The whole view shifted by 100 px across and 70 down: beyond the method's window of 80 px.
  const trl::tools::Scene scene = trl::tools::makeTranslationScene(320, 240, -100, 70);
  const trl::detail::DenseMatchesBothWays m =
      trl::detail::denseMatchesBothWays(scene.image1, scene.image2, 160);
  // The grid (80 x 60) overlaps the other view on about 220 x 170 px: most of those points
  // keep a consistent match, nearly all of them right.
  EXPECT_GT(m.forward.size(), 1500u);
  EXPECT_GT(m.backward.size(), 1500u);
  EXPECT_GT(shareRight(m.forward, -100, 70), 0.95);
  EXPECT_GT(shareRight(m.backward, 100, -70), 0.95);
}

TEST(DenseMatches, ValuesDoNotDependOnTheThreadCount) {
  const trl::tools::Scene scene = sceneOf(131, 97, 2, 7);
  Correspondences results[2];
  const int threads[2] = {1, 5};
  for (int k = 0; k < 2; ++k) {
    const trl::device::ScopedThreadCount scoped(threads[k]);
    results[k] = trl::detail::denseMatchesBothWays(scene.image1, scene.image2, 100).forward;
  }
  ASSERT_EQ(results[0].size(), results[1].size());
  ASSERT_FALSE(results[0].empty());
  for (size_t i = 0; i < results[0].size(); ++i) {
    const auto &a = results[0][i], &b = results[1][i];
    EXPECT_TRUE(a.x1 == b.x1 && a.y1 == b.y1 && a.x2 == b.x2 && a.y2 == b.y2 && a.cost == b.cost)
        << i;
  }
}

TEST(DenseMatches, RefusesBadInputAndSearchesAnImageTooSmallForAPyramid) {
  const trl::tools::Scene scene = sceneOf(48, 40, 1, 2);
  const trl::tools::Scene other = sceneOf(40, 48, 1, 2);
  EXPECT_THROW(trl::detail::denseMatchesBothWays(scene.image1, other.image2, 80),
               std::invalid_argument);
  EXPECT_THROW(trl::detail::denseMatchesBothWays(scene.image1, scene.image2, 0),
               std::invalid_argument);
  trl::detail::DenseSearchSettings bad;
  bad.step = 0;
  EXPECT_THROW(trl::detail::denseMatchesBothWays(scene.image1, scene.image2, 80, bad),
               std::invalid_argument);
  const trl::tools::Scene tiny = sceneOf(25, 25, 1, 2);
  const auto m = trl::detail::denseMatchesBothWays(tiny.image1, tiny.image2, 80);
  for (const auto& c : m.forward) {
    EXPECT_TRUE(c.x2 >= 0 && c.x2 < 25 && c.y2 >= 0 && c.y2 < 25);
  }
}

}  // namespace
