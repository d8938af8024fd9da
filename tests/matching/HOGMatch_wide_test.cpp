// The search at any radius: the radius rules, the plan of the coarse-to-fine search, the
// windowed fast path against the plain blocks, and the match field of a motion beyond the
// method's window, found only by the wide search, the same on one thread as on several.
#include "matching/HOGMatch_wide.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "device/parallel.h"
#include "scene/scene.h"
#include "tests/matching/search_fixture.h"
#include "view/silence.h"

using namespace trl::test;
using testing::HasSubstr;

namespace {

TEST(WideSearch, RadiusOutsideEightToTheLargerSideIsRefusedByValue) {
  struct Case {
    int radius, width, height;
    bool valid;
  };
  const Case cases[] = {
      {7, 640, 480, false},  {8, 640, 480, true},   {640, 640, 480, true}, {641, 640, 480, false},
      {480, 100, 480, true}, {-1, 640, 480, false}, {80, 25, 25, true},  // the method's, always
      {26, 25, 25, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.radius << " on " << c.width << "x" << c.height);
    if (c.valid) {
      EXPECT_NO_THROW(trl::matching::checkSearchRadius("who", c.radius, c.width, c.height));
    } else {
      try {
        trl::matching::checkSearchRadius("who", c.radius, c.width, c.height);
        ADD_FAILURE() << "accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_THAT(e.what(), HasSubstr("search radius " + std::to_string(c.radius)));
      }
    }
  }
}

TEST(WideSearch, PlanCoversTheRadiusWithinTheVectorisedWindow) {
  struct Case {
    int radius, width, height;
    trl::matching::WidePlan plan;
  };
  const Case cases[] = {
      {80, 640, 480, {1, 0, 0, 80, 0}},
      {40, 640, 480, {1, 0, 0, 40, 0}},
      {81, 640, 480, {2, 320, 240, 41, 6}},
      {320, 640, 480, {4, 160, 120, 80, 12}},
      {333, 640, 480, {5, 128, 96, 67, 15}},
      // Too small for a coarse grid at factor 3 or 2: the exhaustive search of the radius.
      {200, 40, 300, {1, 0, 0, 200, 0}},
      // A factor of 3 would leave 24 rows; 2 keeps 25.
      {200, 300, 50, {2, 150, 25, 100, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.radius << " on " << c.width << "x" << c.height);
    const trl::matching::WidePlan p = trl::matching::widePlan(c.radius, c.width, c.height);
    EXPECT_EQ(p.factor, c.plan.factor);
    EXPECT_EQ(p.coarseWidth, c.plan.coarseWidth);
    EXPECT_EQ(p.coarseHeight, c.plan.coarseHeight);
    EXPECT_EQ(p.coarseRadius, c.plan.coarseRadius);
    EXPECT_EQ(p.refineRadius, c.plan.refineRadius);
    if (p.factor > 1) {
      EXPECT_GE(p.factor * p.coarseRadius, c.radius);
    }
  }
}

// The vectorised path with other radii, borders and per-point centres (some far outside the
// image, so their windows are empty or clipped) gives the plain blocks' bits.
TEST(WideSearch, WindowedFastPathMatchesPlainBlocksBitForBit) {
  const trl::tools::Scene scene = trl::tools::makeScene({.width = 150, .height = 90, .seed = 3});
  SearchPlanes s(150, 90);
  s.uploadImages(scene.image1, scene.image2);
  s.computeMeasures();
  std::vector<int> xs, ys, cx, cy;
  for (int y = 12; y < 90 - 12; y += 4)
    for (int x = 12; x < 150 - 12; x += 4) {
      xs.push_back(x);
      ys.push_back(y);
      const int k = int(xs.size());
      cx.push_back(x + (k % 7) * 9 - 27 + (k % 23 == 0 ? 400 : 0));
      cy.push_back(y + (k % 5) * 6 - 12);
    }
  const int n = int(xs.size());
  DeviceArray<int> px(xs), py(ys), dcx(cx), dcy(cy);
  const float meanConf =
      gCompute2DSum(s.conf.data(), s.height, s.width, s.pitch()) / float(s.width * s.height);
  const SearchShape shapes[] = {{8, dcx.data(), dcy.data(), 12},
                                {12, dcx.data(), dcy.data(), 4},
                                {40, nullptr, nullptr, 4},
                                {80, dcx.data(), dcy.data(), 12}};
  for (const SearchShape& shape : shapes) {
    SCOPED_TRACE(testing::Message() << "radius " << shape.radius << " border " << shape.border
                                    << (shape.centreX ? " with centres" : ""));
    PassResults plain(n), fast(n);
    runSearch(s, SearchPath::plain, false, 1, meanConf, px, py, n, plain, shape);
    runSearch(s, SearchPath::fast, false, 1, meanConf, px, py, n, fast, shape);
    EXPECT_TRUE(fast.sameBits(plain, n));
    int found = 0;
    for (int i = 0; i < n; ++i) found += fast.x[i] > 0;
    EXPECT_GT(found, n / 4);
  }
}

// Device copies of a scene's images and the match field, filled by one matching run.
struct MatchRun {
  int width, height, pitch = 0;
  GpuPlane img1, img2, u, v, weight;
  MatchRun(const trl::tools::Scene& scene, int radius)
      : width(scene.image1.xSize()),
        height(scene.image1.ySize()),
        img1(width, height, 3),
        img2(width, height, 3),
        u(width, height),
        v(width, height),
        weight(width, height) {
    pitch = img1.pitch();
    for (int c = 0; c < 3; ++c)
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
          img1.at(x, c * height + y) = scene.image1(x, y, c);
          img2.at(x, c * height + y) = scene.image2(x, y, c);
        }
    const trl::tools::SilencedOutput quiet(true);
    trl::matching::createAndMatchHOGWithin(img1.data(), img2.data(), u.data(), v.data(),
                                           weight.data(), height, width, pitch, 3, radius);
  }
  bool sameField(MatchRun& o) {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const float mine[3] = {u.at(x, y), v.at(x, y), weight.at(x, y)};
        const float theirs[3] = {o.u.at(x, y), o.v.at(x, y), o.weight.at(x, y)};
        if (std::memcmp(mine, theirs, sizeof mine) != 0) return false;
      }
    return true;
  }
  // For a whole-image motion (dx, dy): the accepted matches of the points whose target lies
  // inside the search border, how many of them lie within `tolerance` of it, and the accepted
  // matches of the points whose target lies outside (all wrong).
  struct Counts {
    int accepted = 0, close = 0, outside = 0;
    int leaving = 0;  // grid points whose target lies outside
    double outsideShare() const { return double(outside) / leaving; }
  };
  Counts count(int dx, int dy, double tolerance) {
    Counts c;
    const int b = trl::matching::kSearchBorder;
    for (int y = b; y < height - b; y += 4)
      for (int x = b; x < width - b; x += 4) {
        const int tx = x + dx, ty = y + dy;
        const bool leaves = tx < b || ty < b || tx > width - b - 1 || ty > height - b - 1;
        c.leaving += leaves;
        if (!(weight.at(x, y) > 0)) continue;
        if (leaves) {
          ++c.outside;
          continue;
        }
        ++c.accepted;
        c.close += std::hypot(u.at(x, y) - dx, v.at(x, y) - dy) <= tolerance;
      }
    return c;
  }
};

// The whole picture moves 150 pixels right and 40 down: the method's window cannot reach
// it, the wide search finds it at nearly every accepted point, on any thread count. Of the
// points whose target has left the image, the consistency check lets through no larger a
// share than it does for the method at a motion within its window.
TEST(WideSearch, FindsAMotionBeyondTheWindowOnAnyThreadCount) {
  const trl::tools::Scene scene = trl::tools::makeTranslationScene(320, 200, 150.0, 40.0, 5);
  MatchRun method(scene, 80), wide(scene, 200);
  EXPECT_EQ(method.count(150, 40, 1.0).close, 0);
  const MatchRun::Counts c = wide.count(150, 40, 1.0);
  EXPECT_GT(c.accepted, 1000);
  EXPECT_GE(c.close, c.accepted * 98 / 100) << c.close << " of " << c.accepted;
  MatchRun near(trl::tools::makeTranslationScene(320, 200, 60.0, 16.0, 5), 80);
  const MatchRun::Counts m = near.count(60, 16, 1.0);
  EXPECT_GE(m.close, m.accepted * 98 / 100);
  EXPECT_LE(c.outsideShare(), m.outsideShare())
      << c.outside << " of " << c.leaving << " against " << m.outside << " of " << m.leaving;

  const int threads = trl::device::threadCount();
  trl::device::setThreadCount(1);
  MatchRun oneThread(scene, 200);
  trl::device::setThreadCount(threads > 1 ? threads : 4);
  MatchRun several(scene, 200);
  trl::device::setThreadCount(threads);
  EXPECT_TRUE(oneThread.sameField(wide));
  EXPECT_TRUE(several.sameField(wide));
}

}  // namespace
