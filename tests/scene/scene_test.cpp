#include "scene/scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "device/parallel.h"

namespace trl::tools {
namespace {

bool sameBits(const CTensor<float>& a, const CTensor<float>& b) {
  return a.xSize() == b.xSize() && a.ySize() == b.ySize() && a.zSize() == b.zSize() &&
         std::memcmp(a.data(), b.data(), sizeof(float) * a.size()) == 0;
}

std::uint64_t fnv1a(const CTensor<float>& t, std::uint64_t h = 0xCBF29CE484222325ull) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(t.data());
  for (std::size_t i = 0; i < sizeof(float) * t.size(); ++i) h = (h ^ bytes[i]) * 0x100000001B3ull;
  return h;
}

float bilinear(const CTensor<float>& image, double x, double y, int c) {
  const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
  const int x1 = std::min(x0 + 1, image.xSize() - 1), y1 = std::min(y0 + 1, image.ySize() - 1);
  const double fx = x - x0, fy = y - y0;
  return static_cast<float>((1 - fy) * ((1 - fx) * image(x0, y0, c) + fx * image(x1, y0, c)) +
                            fy * ((1 - fx) * image(x0, y1, c) + fx * image(x1, y1, c)));
}

TEST(Scene, SameSeedGivesSameBytesWithAnyThreadCount) {
  const SceneOptions options{.width = 97, .height = 61, .seed = 7, .objectCount = 2};
  const int threads = trl::device::threadCount();
  trl::device::setThreadCount(1);
  const Scene a = makeScene(options);
  trl::device::setThreadCount(4);
  const Scene b = makeScene(options);
  trl::device::setThreadCount(threads);
  EXPECT_TRUE(sameBits(a.image1, b.image1));
  EXPECT_TRUE(sameBits(a.image2, b.image2));
  EXPECT_TRUE(sameBits(a.flow, b.flow));

  const Scene other = makeScene({.width = 97, .height = 61, .seed = 8, .objectCount = 2});
  EXPECT_FALSE(sameBits(a.image1, other.image1));

  // The same bytes on every machine: integer hashing and basic arithmetic
  // only. A change here means scenes (and every figure measured on them)
  // changed.
  const std::uint64_t hash = fnv1a(a.flow, fnv1a(a.image2, fnv1a(a.image1)));
  EXPECT_EQ(hash, 257916691905017240ull);
}

// The other generators pinned the same way: a change here changes every
// figure measured on them.
TEST(Scene, SmoothTranslationAndSequenceBytesArePinned) {
  const Scene smooth = makeSmoothScene(53, 37, 4);
  EXPECT_EQ(fnv1a(smooth.flow, fnv1a(smooth.image2, fnv1a(smooth.image1))), 9286786334952064123ull);
  const Scene shifted = makeTranslationScene(41, 29, 2.5, -1.25, 6);
  EXPECT_EQ(fnv1a(shifted.flow, fnv1a(shifted.image2, fnv1a(shifted.image1))),
            16913290884738443084ull);
  const SceneSequence sequence({.width = 47, .height = 31, .frames = 3, .seed = 5});
  EXPECT_EQ(fnv1a(sequence.motion(0, 2), fnv1a(sequence.frame(2), fnv1a(sequence.frame(0)))),
            9692935033324740098ull);
}

TEST(Scene, DefaultsAreTheStandardSize) {
  const Scene s = makeScene({});
  EXPECT_EQ(s.image1.xSize(), 640);
  EXPECT_EQ(s.image1.ySize(), 480);
  EXPECT_EQ(s.image1.zSize(), 3);
  EXPECT_EQ(s.image2.zSize(), 3);
  EXPECT_EQ(s.flow.zSize(), 2);
  EXPECT_EQ(s.objects.size(), 2u);
}

struct ResidualCase {
  const char* name;
  Scene (*make)();
};
void PrintTo(const ResidualCase& c, std::ostream* os) {
  *os << c.name;
}

// Where the flow is known, image2 sampled bilinearly at x + flow(x) is
// image1(x) up to interpolation error; object boundaries give a few outliers.
class SceneResidual : public testing::TestWithParam<ResidualCase> {};

TEST_P(SceneResidual, FlowCarriesImage1OntoImage2) {
  const Scene s = GetParam().make();
  const int w = s.flow.xSize(), h = s.flow.ySize();
  std::vector<float> residual;
  int unknown = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const float u = s.flow(x, y, 0), v = s.flow(x, y, 1);
      if (isUnknownFlow(u, v)) {
        ++unknown;
        continue;
      }
      ASSERT_GE(x + u, 0.0f);
      ASSERT_LE(x + u, w - 1.0f);
      ASSERT_GE(y + v, 0.0f);
      ASSERT_LE(y + v, h - 1.0f);
      for (int c = 0; c < 3; ++c)
        residual.push_back(std::fabs(bilinear(s.image2, x + u, y + v, c) - s.image1(x, y, c)));
    }
  ASSERT_FALSE(residual.empty());
  EXPECT_LT(unknown, w * h / 4);
  double mean = 0;
  for (float r : residual) mean += r;
  mean /= residual.size();
  std::sort(residual.begin(), residual.end());
  EXPECT_LT(mean, 1.0);
  EXPECT_LT(residual[residual.size() * 98 / 100], 3.0f);
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, SceneResidual,
    testing::Values(
        ResidualCase{"Default", [] { return makeScene({}); }},
        ResidualCase{
            "OddSizeThreeObjects",
            [] { return makeScene({.width = 201, .height = 149, .seed = 5, .objectCount = 3}); }},
        ResidualCase{"Smooth", [] { return makeSmoothScene(160, 123, 3); }},
        ResidualCase{"Translation", [] { return makeTranslationScene(131, 77, 3.3, -2.7, 2); }}),
    [](const testing::TestParamInfo<ResidualCase>& info) { return std::string(info.param.name); });

TEST(Scene, ObjectsMoveFortyToEightyPixelsAndBackgroundAFew) {
  for (std::uint64_t seed = 1; seed <= 5; ++seed) {
    const Scene s = makeScene({.width = 320, .height = 240, .seed = seed, .objectCount = 2});
    ASSERT_EQ(s.objects.size(), 2u);
    std::vector<int> objectPixels(2, 0);
    for (int y = 0; y < 240; ++y)
      for (int x = 0; x < 320; ++x) {
        const float u = s.flow(x, y, 0), v = s.flow(x, y, 1);
        if (isUnknownFlow(u, v)) continue;
        const double length = std::hypot(u, v);
        bool onObject = false;
        for (int k = 0; k < 2; ++k)
          if (std::fabs(u - s.objects[k].dx) < 1e-4 && std::fabs(v - s.objects[k].dy) < 1e-4) {
            ++objectPixels[k];
            onObject = true;
          }
        if (!onObject) {
          EXPECT_LE(length, 7.0) << "background at " << x << "," << y;
        }
      }
    for (int k = 0; k < 2; ++k) {
      const double length = std::hypot(s.objects[k].dx, s.objects[k].dy);
      EXPECT_GE(length, 40.0);
      EXPECT_LE(length, 80.0);
      EXPECT_GT(objectPixels[k], 0) << "seed " << seed << " object " << k;
    }
  }
}

// A point hidden in image2 has no reference vector: the background under the
// front object's new position is covered there.
TEST(Scene, OccludedBackgroundIsUnknown) {
  const Scene s = makeScene({.width = 320, .height = 240, .seed = 3, .objectCount = 1});
  const SceneObject& o = s.objects[0];
  const int x = static_cast<int>(std::lround(o.centerX + o.dx));
  const int y = static_cast<int>(std::lround(o.centerY + o.dy));
  ASSERT_TRUE(x >= 0 && x < 320 && y >= 0 && y < 240);
  const double distanceToOwnCentre =
      std::hypot((x - o.centerX) / o.radiusX, (y - o.centerY) / o.radiusY);
  ASSERT_GT(distanceToOwnCentre, 1.0) << "pick a seed where the object leaves its place";
  EXPECT_TRUE(isUnknownFlow(s.flow(x, y, 0), s.flow(x, y, 1)));
}

// With a whole-pixel shift both images sample the same texture points, so
// they agree bit for bit, and exactly the points shifted out are unknown.
TEST(Scene, WholePixelTranslationIsExact) {
  const int w = 53, h = 41, dx = 3, dy = -2;
  const Scene s = makeTranslationScene(w, h, dx, dy, 9);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const bool inside = x + dx >= 0 && x + dx < w && y + dy >= 0 && y + dy < h;
      ASSERT_EQ(isUnknownFlow(s.flow(x, y, 0), s.flow(x, y, 1)), !inside) << x << "," << y;
      if (!inside) continue;
      EXPECT_EQ(s.flow(x, y, 0), dx);
      EXPECT_EQ(s.flow(x, y, 1), dy);
      for (int c = 0; c < 3; ++c) ASSERT_EQ(s.image2(x + dx, y + dy, c), s.image1(x, y, c));
    }
}

TEST(Scene, TextureHasFineStructureInEveryChannel) {
  const Scene s = makeSmoothScene(200, 150, 4);
  for (int c = 0; c < 3; ++c) {
    double difference = 0, minimum = 255, maximum = 0;
    for (int y = 0; y < 150; ++y)
      for (int x = 1; x < 200; ++x) {
        const float v = s.image1(x, y, c);
        difference += std::fabs(v - s.image1(x - 1, y, c));
        minimum = std::min<double>(minimum, v);
        maximum = std::max<double>(maximum, v);
      }
    EXPECT_GT(difference / (199 * 150), 2.0) << "channel " << c;
    EXPECT_GE(minimum, 0.0);
    EXPECT_LE(maximum, 255.0);
    EXPECT_GT(maximum - minimum, 100.0) << "channel " << c;
  }
}

TEST(Scene, TinySizesWorkAndBadOptionsAreRejected) {
  const Scene tiny = makeScene({.width = 1, .height = 1});
  EXPECT_EQ(tiny.image2.size(), 3);
  EXPECT_EQ(tiny.flow.size(), 2);
  EXPECT_THROW(makeScene({.width = 0}), std::invalid_argument);
  EXPECT_THROW(makeScene({.objectCount = kMaxSceneObjects + 1}), std::invalid_argument);
  EXPECT_THROW(makeScene({.height = -3}), std::invalid_argument);
  EXPECT_THROW(makeScene({.objectCount = -1}), std::invalid_argument);
  EXPECT_THROW(makeTranslationScene(0, 10, 1, 1), std::invalid_argument);
}

}  // namespace
}  // namespace trl::tools

namespace trl::tools {
namespace {

// Where the truth says a point stays visible, its colour in the later frame
// (sampled bilinearly) is its colour in the earlier one, up to interpolation.
TEST(SceneSequence, FollowCarriesEachFrameOntoTheNext) {
  const SceneSequence s({.width = 97, .height = 73, .frames = 6, .seed = 3});
  for (const auto& [from, to] : {std::pair{0, 1}, {3, 2}, {1, 5}}) {
    const CTensor<float> a = s.frame(from), b = s.frame(to);
    std::vector<float> residual;
    int hidden = 0;
    for (int y = 0; y < 73; ++y)
      for (int x = 0; x < 97; ++x) {
        double tx, ty;
        if (!s.follow(from, x, y, to, tx, ty)) {
          ++hidden;
          continue;
        }
        double back_x, back_y;
        s.follow(to, tx, ty, from, back_x, back_y);
        ASSERT_NEAR(back_x, x, 1e-9);
        ASSERT_NEAR(back_y, y, 1e-9);
        for (int c = 0; c < 3; ++c)
          residual.push_back(std::fabs(bilinear(b, tx, ty, c) - a(x, y, c)));
      }
    EXPECT_GT(hidden, 0);
    EXPECT_LT(hidden, 97 * 73 / 3);
    std::sort(residual.begin(), residual.end());
    EXPECT_LT(residual[residual.size() / 2], 0.5f) << from << " -> " << to;
    EXPECT_LT(residual[residual.size() * 95 / 100], 3.0f) << from << " -> " << to;
    const CTensor<float> motion = s.motion(from, to);
    double tx, ty;
    s.follow(from, 10, 20, to, tx, ty);
    EXPECT_FLOAT_EQ(motion(10, 20, 0), static_cast<float>(tx - 10));
  }
}

// Object 0 crosses behind object 1: seen at the start and at the end, hidden
// completely on the way. It moves several pixels a frame, the background up to
// about two.
TEST(SceneSequence, TheCrossingObjectIsHiddenAndComesOutAgain) {
  for (const auto& [w, h, frames] : {std::tuple{160, 120, 10}, {320, 240, 20}}) {
    const SceneSequence s({.width = w, .height = h, .frames = frames, .seed = 2});
    std::vector<int> seen(frames, 0);
    for (int t = 0; t < frames; ++t)
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) seen[t] += s.layerAt(t, x, y) == 0;
    EXPECT_GT(seen.front(), 100);
    EXPECT_GT(seen.back(), 100);
    EXPECT_EQ(*std::min_element(seen.begin(), seen.end()), 0) << w << "x" << h;
    const CTensor<float> motion = s.motion(0, 1);
    double fastest = 0, background = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const double length = std::hypot(motion(x, y, 0), motion(x, y, 1));
        const int layer = s.layerAt(0, x, y);
        if (layer == 0) fastest = std::max(fastest, length);
        if (layer == -1) background = std::max(background, length);
      }
    EXPECT_GT(fastest, 5.0);
    EXPECT_LT(background, 2.5);
  }
  EXPECT_THROW(SceneSequence({.frames = 1}), std::invalid_argument);
  EXPECT_THROW(SceneSequence({.width = 0}), std::invalid_argument);
  EXPECT_THROW(SceneSequence({}).frame(10), std::invalid_argument);
}

}  // namespace
}  // namespace trl::tools

namespace trl::tools {
namespace {

bool coveredInFirst(const Scene& s, double x, double y) {
  return std::any_of(s.objects.begin(), s.objects.end(),
                     [x, y](const SceneObject& o) { return o.covers(x, y); });
}
// The front-most object at (x, y) of image1 or image2, -1 for the floor.
int frontInFirst(const Scene& s, double x, double y) {
  for (int k = static_cast<int>(s.objects.size()) - 1; k >= 0; --k)
    if (s.objects[k].covers(x, y)) return k;
  return -1;
}
int frontInSecond(const Scene& s, double x, double y) {
  for (int k = static_cast<int>(s.objects.size()) - 1; k >= 0; --k)
    if (s.objects[k].covers(x - s.objects[k].dx, y - s.objects[k].dy)) return k;
  return -1;
}

float quantile(std::vector<float> r, double q) {
  std::sort(r.begin(), r.end());
  return r[static_cast<std::size_t>(q * (r.size() - 1))];
}

struct PlaneCase {
  const char* name;
  PlaneSceneOptions options;
};
void PrintTo(const PlaneCase& c, std::ostream* os) {
  *os << c.name;
}

class PlaneSceneFlow : public testing::TestWithParam<PlaneCase> {};

// Where the flow is known, image2 sampled bilinearly at x + flow(x) is
// image1(x) up to interpolation error, several times closer than with the
// flow half a pixel off: the floor's homography is right to well within half
// a pixel everywhere, the far rows included (an aliased texture would fail
// there). Objects move by their own translation. Pixels whose bilinear
// neighbours in image2 straddle an outline are left out.
TEST_P(PlaneSceneFlow, CarriesImage1OntoImage2) {
  const Scene s = makePlaneScene(GetParam().options);
  const int w = s.flow.xSize(), h = s.flow.ySize();
  std::vector<float> floorTrue, floorOff, objectTrue;
  int known = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const float u = s.flow(x, y, 0), v = s.flow(x, y, 1);
      if (isUnknownFlow(u, v)) continue;
      ++known;
      const double tx = x + u, ty = y + v;
      ASSERT_TRUE(tx >= 0 && tx <= w - 1 && ty >= 0 && ty <= h - 1) << x << "," << y;
      const int layer = frontInFirst(s, x, y);
      ASSERT_EQ(frontInSecond(s, tx, ty), layer) << x << "," << y;
      if (layer >= 0) {
        ASSERT_NEAR(u, s.objects[layer].dx, 1e-4);
        ASSERT_NEAR(v, s.objects[layer].dy, 1e-4);
      }
      const double x0 = std::floor(tx), y0 = std::floor(ty);
      const double ox = std::min(tx + 0.5, w - 1.0), oy = std::max(ty - 0.5, 0.0);
      bool straddles = false;
      for (const auto& [cx, cy] : {std::pair{x0, y0},
                                   {x0 + 1, y0},
                                   {x0, y0 + 1},
                                   {x0 + 1, y0 + 1},
                                   {std::floor(ox) + 1, std::floor(oy)}})
        straddles |= frontInSecond(s, cx, cy) != layer;
      if (straddles) continue;
      for (int c = 0; c < 3; ++c) {
        const float residual = std::fabs(bilinear(s.image2, tx, ty, c) - s.image1(x, y, c));
        (layer >= 0 ? objectTrue : floorTrue).push_back(residual);
        if (layer < 0)
          floorOff.push_back(std::fabs(bilinear(s.image2, ox, oy, c) - s.image1(x, y, c)));
      }
    }
  EXPECT_GT(known, w * h * 3 / 4);
  ASSERT_GT(floorTrue.size(), 3u * w * h / 2);
  ASSERT_GT(objectTrue.size(), 300u);
  EXPECT_LT(quantile(floorTrue, 0.5), 0.25f * quantile(floorOff, 0.5));
  EXPECT_LT(quantile(floorTrue, 0.99), 0.5f);
  EXPECT_LT(quantile(objectTrue, 0.99), 3.0f);
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, PlaneSceneFlow,
    testing::Values(
        PlaneCase{"Default", {}},
        PlaneCase{"OddSizeSlowFloor",
                  {.width = 201, .height = 149, .seed = 4, .objectCount = 2, .floorMotion = 12}}),
    [](const testing::TestParamInfo<PlaneCase>& info) { return std::string(info.param.name); });

// The floor alone comes from the same seed with no objects. With objects, a
// floor pixel that no object covers in image1 keeps its colour and its vector
// unless an object covers that vector's end in image2: then it is hidden and
// unknown. An object pixel is known exactly where it stays inside the image
// and in front. The floor's own unknown pixels are those that leave it: the
// bottom row moves floorMotion down, the middle of the upper half stays.
TEST(PlaneScene, UnknownExactlyWhereHiddenOrLeaving) {
  const PlaneSceneOptions options{.width = 160, .height = 120, .seed = 2, .floorMotion = 15};
  PlaneSceneOptions bare = options;
  bare.objectCount = 0;
  const Scene s = makePlaneScene(options), floor = makePlaneScene(bare);
  ASSERT_EQ(s.objects.size(), 3u);
  ASSERT_TRUE(floor.objects.empty());
  const int w = 160, h = 120;
  int hidden = 0, leaving = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const float u = s.flow(x, y, 0), v = s.flow(x, y, 1);
      const float fu = floor.flow(x, y, 0), fv = floor.flow(x, y, 1);
      const int layer = frontInFirst(s, x, y);
      if (layer < 0) {
        for (int c = 0; c < 3; ++c) ASSERT_EQ(s.image1(x, y, c), floor.image1(x, y, c));
        const bool covered = !isUnknownFlow(fu, fv) && frontInSecond(s, x + fu, y + fv) >= 0;
        hidden += covered;
        ASSERT_EQ(isUnknownFlow(u, v), isUnknownFlow(fu, fv) || covered) << x << "," << y;
        if (!isUnknownFlow(u, v)) {
          ASSERT_EQ(u, fu);
          ASSERT_EQ(v, fv);
        }
      } else {
        const SceneObject& o = s.objects[layer];
        const double tx = x + o.dx, ty = y + o.dy;
        const bool visible =
            tx >= 0 && tx <= w - 1 && ty >= 0 && ty <= h - 1 && frontInSecond(s, tx, ty) == layer;
        ASSERT_EQ(isUnknownFlow(u, v), !visible) << x << "," << y;
      }
      if (frontInSecond(s, x, y) < 0) {
        for (int c = 0; c < 3; ++c) ASSERT_EQ(s.image2(x, y, c), floor.image2(x, y, c));
      }
      leaving += isUnknownFlow(fu, fv);
    }
  EXPECT_GT(hidden, 50);
  for (int x = 0; x < w; ++x) EXPECT_TRUE(isUnknownFlow(floor.flow(x, h - 1, 0), 0)) << x;
  for (int y = 0; y < h / 2; ++y) EXPECT_FALSE(isUnknownFlow(floor.flow(w / 2, y, 0), 0)) << y;
  EXPECT_LT(leaving, w * h / 4);
}

// The floor's motion grows row band by row band from a few pixels at the top
// to 40 to 60 at the bottom; each object moves 5 to 30 px, at least 0.8 times its
// length away from the floor around it; lower objects lie in front.
TEST(PlaneScene, FloorMotionGrowsTowardsTheBottomAndObjectsStandOut) {
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(seed);
    const Scene s = makePlaneScene({.seed = seed});
    const int w = 640, h = 480, bands = 10;
    std::vector<double> sum(bands, 0);
    std::vector<int> count(bands, 0);
    double largest = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const float u = s.flow(x, y, 0), v = s.flow(x, y, 1);
        if (isUnknownFlow(u, v) || coveredInFirst(s, x, y)) continue;
        const double length = std::hypot(u, v);
        sum[y * bands / h] += length;
        ++count[y * bands / h];
        largest = std::max(largest, length);
      }
    for (int b = 0; b < bands; ++b) {
      ASSERT_GT(count[b], 0);
      sum[b] /= count[b];
      if (b > 0) {
        EXPECT_GT(sum[b], sum[b - 1] + 1.0) << "band " << b;
      }
    }
    EXPECT_LT(sum.front(), 8.0);
    EXPECT_GT(sum.back(), 30.0);
    EXPECT_GE(largest, 40.0);
    EXPECT_LE(largest, 60.0);

    ASSERT_EQ(s.objects.size(), 3u);
    for (std::size_t k = 0; k < s.objects.size(); ++k) {
      const SceneObject& o = s.objects[k];
      const double length = std::hypot(o.dx, o.dy);
      EXPECT_GE(length, 5.0);
      EXPECT_LE(length, 30.0);
      if (k > 0) {
        EXPECT_GE(o.centerY, s.objects[k - 1].centerY);
      }
      // The floor's mean motion over a ring just outside the object.
      const SceneObject ring{.centerX = o.centerX,
                             .centerY = o.centerY,
                             .radiusX = 1.3 * o.radiusX,
                             .radiusY = 1.3 * o.radiusY,
                             .cosAngle = o.cosAngle,
                             .sinAngle = o.sinAngle};
      double fu = 0, fv = 0;
      int n = 0;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          if (ring.covers(x, y) && !coveredInFirst(s, x, y) &&
              !isUnknownFlow(s.flow(x, y, 0), s.flow(x, y, 1))) {
            fu += s.flow(x, y, 0);
            fv += s.flow(x, y, 1);
            ++n;
          }
      ASSERT_GT(n, 100) << "object " << k;
      EXPECT_GT(std::hypot(o.dx - fu / n, o.dy - fv / n), 0.8 * length) << "object " << k;
    }
  }
}

// Weak: the floor's pixel-to-pixel differences are a fifth or so of the usual
// texture's, but not flat; the objects keep the usual strong texture.
TEST(PlaneScene, FloorTextureIsWeakObjectsAreNot) {
  const Scene plane = makePlaneScene({.width = 320, .height = 240, .seed = 3});
  const Scene usual = makeSmoothScene(320, 240, 3);
  double floorSum = 0, objectSum = 0, usualSum = 0;
  int floorCount = 0, objectCount = 0;
  for (int y = 0; y < 240; ++y)
    for (int x = 1; x < 320; ++x) {
      for (int c = 0; c < 3; ++c)
        usualSum += std::fabs(usual.image1(x, y, c) - usual.image1(x - 1, y, c));
      const int a = frontInFirst(plane, x, y), b = frontInFirst(plane, x - 1, y);
      if (a != b) continue;
      double d = 0;
      for (int c = 0; c < 3; ++c) d += std::fabs(plane.image1(x, y, c) - plane.image1(x - 1, y, c));
      (a < 0 ? floorSum : objectSum) += d;
      ++(a < 0 ? floorCount : objectCount);
    }
  const double usualMean = usualSum / (319 * 240), floorMean = floorSum / floorCount,
               objectMean = objectSum / objectCount;
  EXPECT_LT(floorMean, 0.3 * usualMean);
  EXPECT_GT(floorMean, 0.05 * usualMean);
  EXPECT_GT(objectMean, 0.6 * usualMean);
}

TEST(PlaneScene, SameSeedGivesSameBytesWithAnyThreadCount) {
  const PlaneSceneOptions options{.width = 97, .height = 61, .seed = 7, .floorMotion = 9};
  const int threads = trl::device::threadCount();
  trl::device::setThreadCount(1);
  const Scene a = makePlaneScene(options);
  trl::device::setThreadCount(4);
  const Scene b = makePlaneScene(options);
  trl::device::setThreadCount(threads);
  EXPECT_TRUE(sameBits(a.image1, b.image1));
  EXPECT_TRUE(sameBits(a.image2, b.image2));
  EXPECT_TRUE(sameBits(a.flow, b.flow));
  PlaneSceneOptions other = options;
  other.seed = 8;
  EXPECT_FALSE(sameBits(a.image1, makePlaneScene(other).image1));
  // The same bytes on every machine, as makeScene's.
  EXPECT_EQ(fnv1a(a.flow, fnv1a(a.image2, fnv1a(a.image1))), 14607093500236665604ull);
}

TEST(PlaneScene, TinySizesWorkAndBadOptionsAreRejected) {
  const Scene tiny = makePlaneScene({.width = 1, .height = 1});
  EXPECT_EQ(tiny.image2.size(), 3);
  EXPECT_EQ(tiny.flow.size(), 2);
  const double nan = std::nan("");
  const PlaneSceneOptions bad[] = {
      {.width = 0},
      {.height = -3},
      {.objectCount = -1},
      {.objectCount = kMaxSceneObjects + 1},
      {.minObjectMotion = 20, .maxObjectMotion = 10},
      {.maxObjectMotion = kMaxSceneMotion + 1},
      {.minObjectMotion = nan},
      {.floorMotion = -1},
      {.floorMotion = kMaxSceneMotion + 1},
      {.floorMotion = nan},
      {.floorContrast = 0},
      {.floorContrast = 1.5},
      {.floorContrast = nan},
  };
  for (const PlaneSceneOptions& o : bad)
    EXPECT_THROW(makePlaneScene(o), std::invalid_argument)
        << o.width << "x" << o.height << " objects " << o.objectCount << " motion "
        << o.minObjectMotion << ":" << o.maxObjectMotion << " floor " << o.floorMotion
        << " contrast " << o.floorContrast;
}

}  // namespace
}  // namespace trl::tools
