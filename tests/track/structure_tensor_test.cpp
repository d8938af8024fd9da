#include "track/structure_tensor.h"

#include <gtest/gtest.h>

#include <cmath>

#include "filters/NFilter.h"
#include "scene/scene.h"

namespace trl::track {
namespace {

// The serial smoothing inside gives NFilter's values: the eigenvalue formed
// from NFilter-smoothed gradient products matches bit for bit.
TEST(StructureTensor, SmallerEigenvalueOfATexturedFrameMatchesTheFilterPath) {
  const int w = 93, h = 71;  // odd sizes, more than one block of lanes across
  const CTensor<float> image = tools::SceneSequence({.width = w, .height = h, .seed = 3}).frame(2);
  CTensor<float> products(w, h, 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const auto grey = [&](int px, int py) {
        return (image(px, py, 0) + image(px, py, 1) + image(px, py, 2)) / 3.0f;
      };
      const int xa = std::max(x - 1, 0), xb = std::min(x + 1, w - 1);
      const int ya = std::max(y - 1, 0), yb = std::min(y + 1, h - 1);
      const float gx = (grey(xb, y) - grey(xa, y)) / static_cast<float>(xb - xa);
      const float gy = (grey(x, yb) - grey(x, ya)) / static_cast<float>(yb - ya);
      products(x, y, 0) = gx * gx;
      products(x, y, 1) = gx * gy;
      products(x, y, 2) = gy * gy;
    }
  NFilter::recursiveSmoothX(products, kStructureScale);
  NFilter::recursiveSmoothY(products, kStructureScale);
  const CMatrix<float> e = smallerEigenvalue(image);
  int positive = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double a = products(x, y, 0), b = products(x, y, 1), c = products(x, y, 2);
      const double expected =
          std::max(0.0, 0.5 * (a + c) - std::sqrt(0.25 * (a - c) * (a - c) + b * b));
      ASSERT_EQ(e(x, y), static_cast<float>(expected)) << x << "," << y;
      positive += e(x, y) > 0;
    }
  EXPECT_GT(positive, w * h * 9 / 10);
}

// A straight edge has one strong direction: its smaller eigenvalue stays near
// zero while the larger one is large; a flat image gives zeros.
TEST(StructureTensor, StraightEdgesAndFlatAreasHaveNoStructure) {
  CTensor<float> edge(40, 30, 3, 20.0f);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < 30; ++y)
      for (int x = 20; x < 40; ++x) edge(x, y, c) = 220.0f;
  const CMatrix<float> e = smallerEigenvalue(edge);
  for (int y = 0; y < 30; ++y) EXPECT_LT(e(20, y), 1e-3f) << y;
  EXPECT_EQ(meanValue(smallerEigenvalue(CTensor<float>(17, 9, 3, 77.0f))), 0.0);
  EXPECT_EQ(meanValue(CMatrix<float>()), 0.0);
}

}  // namespace
}  // namespace trl::track
