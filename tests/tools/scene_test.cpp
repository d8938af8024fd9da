/*
 * Tests the synthetic scenes against their own ground truth. Some tests hash the raw bytes of
 * images and flow, so a change in a generator shows up as a changed number. Others carry the
 * pixels of one image along the known flow and compare the colours found in the other, leaving out
 * pixels whose flow is unknown or that are hidden. The rest measure how far objects and background
 * move, what is covered, how rich the texture is and which options are refused.
 */
#include "tools/scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "device/parallel.h"

namespace trl::tools {
namespace {

// The extents are compared first, so memcmp reads no more bytes from b than b holds. Comparing
// bytes is stricter than comparing floats: 0.0 and -0.0 count as different here.
bool sameBits(const CTensor<float>& a, const CTensor<float>& b) {
  return a.xSize() == b.xSize() && a.ySize() == b.ySize() && a.zSize() == b.zSize() &&
         std::memcmp(a.data(), b.data(), sizeof(float) * a.size()) == 0;
}

// FNV-1a over the tensor's bytes as they lie in memory. Passing an earlier result as h continues
// that hash, so in nested calls the innermost tensor is hashed first and the order matters. The
// extents are not part of the hash.
std::uint64_t fnv1a(const CTensor<float>& t, std::uint64_t h = 0xCBF29CE484222325ull) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(t.data());
  for (std::size_t i = 0; i < sizeof(float) * t.size(); ++i) h = (h ^ bytes[i]) * 0x100000001B3ull;
  return h;
}

// The right and lower neighbours are clamped to the last column and row, so x = width - 1 is a
// valid position: fx is 0 there and the neighbour has no weight. x0 and y0 are not clamped, so
// callers must stay inside the image. At x = 2.25 and a whole y the result is 0.75 of column 2
// plus 0.25 of column 3.
float bilinear(const CTensor<float>& image, double x, double y, int c) {
  const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
  const int x1 = std::min(x0 + 1, image.xSize() - 1), y1 = std::min(y0 + 1, image.ySize() - 1);
  const double fx = x - x0, fy = y - y0;
  return static_cast<float>((1 - fy) * ((1 - fx) * image(x0, y0, c) + fx * image(x1, y0, c)) +
                            fy * ((1 - fx) * image(x0, y1, c) + fx * image(x1, y1, c)));
}

TEST(Scene, SameSeedGivesSameBytesWithAnyThreadCount) {
  const SceneOptions options{.width = 97, .height = 61, .seed = 7, .objectCount = 2};
  // The count in force is kept and restored before any check, so that later tests run with the
  // setting they would have had.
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
// GoogleTest finds this overload through the namespace of ResidualCase and prints the case's name
// instead of the raw bytes of its pointers.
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
      // A known flow vector must end inside the image; bilinear relies on that for its indices.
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
  // After the sort this is the 98th percentile: with 1000 residuals it reads index 980, so the 19
  // above it may exceed the bound, though the mean still counts them.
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
        // A pixel belongs to an object when its flow equals the object's displacement to within
        // 1e-4. What matches neither object is taken as background and may move 7 pixels at most,
        // far below the 40 that an object moves at least.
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
  // Distance from the old centre in units of the radii: with radiusX 20, a pixel 30 to the right
  // and level with the centre gives 1.5. Above 1 the pixel lies outside the object's place in
  // image1, so background shows there, while in image2 the object covers it.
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
      // With dx = 3 and dy = -2 in 53x41, the points with x from 0 to 49 and y from 2 to 40 stay
      // inside; the others must be unknown.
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
    // A row of 200 pixels has 199 neighbouring pairs, so this is the mean step between neighbours,
    // which would be near 0 for a flat texture.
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
  // Each makeScene call below sets one bad option and leaves the rest at their defaults, so that
  // option alone is the cause of the exception.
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
        // Following the point back from its place in the other frame must return to the start, so
        // the two directions are inverses up to rounding.
        s.follow(to, tx, ty, from, back_x, back_y);
        ASSERT_NEAR(back_x, x, 1e-9);
        ASSERT_NEAR(back_y, y, 1e-9);
        for (int c = 0; c < 3; ++c)
          residual.push_back(std::fabs(bilinear(b, tx, ty, c) - a(x, y, c)));
      }
    EXPECT_GT(hidden, 0);
    EXPECT_LT(hidden, 97 * 73 / 3);
    std::sort(residual.begin(), residual.end());
    // The median is held tight and the 95th percentile loosely, because a sample next to a layer's
    // edge mixes the colours of both layers.
    EXPECT_LT(residual[residual.size() / 2], 0.5f) << from << " -> " << to;
    EXPECT_LT(residual[residual.size() * 95 / 100], 3.0f) << from << " -> " << to;
    const CTensor<float> motion = s.motion(from, to);
    double tx, ty;
    // Ties motion to follow: the stored vector is the followed position minus the starting point,
    // rounded to float.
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
    // Counts, for each frame, the pixels where layer 0 is the visible one. A minimum of 0 over the
    // frames means it was covered completely at least once.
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
        // Layer -1 is the background; pixels of the other object count towards neither maximum.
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
