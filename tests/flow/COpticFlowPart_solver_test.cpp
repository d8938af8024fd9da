// Coarse-to-fine CPU driver: the pyramid plan (level count, exact sizes, the skip rule), the
// single-level pyramid and the 16 x 16 image against the level calls they reduce to, argument
// checks; and the warp utility at the borders.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "flow/COpticFlowPart.h"
#include "flow/COpticFlowPart_fixedpoint.h"
#include "scene/scene.h"

namespace {

constexpr float kEta = 0.95f;

TEST(PyramidPasses, LevelCountsSizesAndSkips) {
  struct Case {
    int width, height;
    int scales;     // n
    int passes;     // passes that run
    int firstPass;  // p of the first pass that runs
    int coarsestW, coarsestH;
  };
  const Case cases[] = {
      {640, 480, 67, 73, 67, 21, 16},  // none skipped
      {16, 16, 1, 1, 1, 16, 16},       // p = 0 and every extra pass skipped
      {12, 40, 0, 6, 0, 12, 40},       // single level: all six passes at full size
      {10, 10, 0, 0, 0, 0, 0},         // ceil(10 * 0.95) = 10: nothing runs, the flow stays 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    EXPECT_EQ(trl::flow::pyramidScales(c.width, c.height, kEta), c.scales);
    const auto passes = trl::flow::pyramidPasses(c.width, c.height, kEta);
    ASSERT_EQ(int(passes.size()), c.passes);
    if (passes.empty()) continue;
    EXPECT_EQ(passes.front().pass, c.firstPass);
    EXPECT_EQ(passes.front().width, c.coarsestW);
    EXPECT_EQ(passes.front().height, c.coarsestH);
    EXPECT_EQ(passes.back().width, c.width);
    EXPECT_EQ(passes.back().height, c.height);
  }
  // Sizes are exact ceilings of size * eta^k, not repeated roundings.
  EXPECT_EQ(trl::flow::levelSize(640, kEta, 10), int(std::ceil(640 * std::pow(double(kEta), 10))));
  EXPECT_EQ(trl::flow::levelSize(480, kEta, 67), 16);
}

struct Fields {
  CTensor<float> matchU, matchV, matchWeight;
  Fields(int w, int h) : matchU(w, h, 1, 0.0f), matchV(w, h, 1, 0.0f), matchWeight(w, h, 1, 0.0f) {
    // Two matches pulling (3, -2) and (1, 1).
    matchU(w / 3, h / 3, 0) = 3, matchV(w / 3, h / 3, 0) = -2, matchWeight(w / 3, h / 3, 0) = 4;
    matchU(w / 2, h / 2, 0) = 1, matchV(w / 2, h / 2, 0) = 1, matchWeight(w / 2, h / 2, 0) = 0.5f;
  }
};

void expectSameBits(const CTensor<float>& a, const CTensor<float>& b) {
  ASSERT_EQ(a.xSize(), b.xSize());
  ASSERT_EQ(a.ySize(), b.ySize());
  ASSERT_EQ(a.zSize(), b.zSize());
  for (int i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << i;
}

TEST(WarpingGeometric, SingleLevelRunsEveryPassUnwarpedAndTheExtraPassesWithoutMatches) {
  // min side 12: n = 0, six passes at full size on the unwarped second image, a mask of ones;
  // the extra passes have the matches cleared and twice the inner iterations.
  const int w = 12, h = 40, outer = 2, inner = 3;
  const trl::tools::Scene scene = trl::tools::makeTranslationScene(w, h, 0.5, 0.25);
  Fields fields(w, h);
  CTensor<float> flow(3, 3, 1, 7.0f);
  testing::internal::CaptureStdout();
  COpticFlow::warpingGeometric(scene.image1, scene.image2, flow, fields.matchU, fields.matchV,
                               fields.matchWeight, nullptr, 0.0f, 30, 300, 5, 0, kEta, outer, inner,
                               1.85f);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("# scales = 0\n", 0), 0u) << out;

  CTensor<float> expected(w, h, 2, 0.0f), image1(scene.image1), image2(scene.image2);
  CMatrix<float> mask(w, h, 1.0f);
  Fields copy(w, h);
  CTensor<float> noWeight(w, h, 1, 0.0f);
  testing::internal::CaptureStdout();
  COpticFlow::nonlinearIteration(image1, image2, mask, copy.matchU, copy.matchV, copy.matchWeight,
                                 expected, nullptr, 30, 300, 5, 0, outer, inner, 1.85f, 0);
  for (int p = -1; p >= -5; --p)
    COpticFlow::nonlinearIteration(image1, image2, mask, copy.matchU, copy.matchV, noWeight,
                                   expected, nullptr, 30, 300, 5, 0, outer, 2 * inner, 1.85f, 0);
  testing::internal::GetCapturedStdout();
  expectSameBits(flow, expected);
  // The caller's fields are read, never changed.
  EXPECT_EQ(fields.matchWeight(w / 3, h / 3, 0), 4.0f);
}

TEST(WarpingGeometric, SixteenBySixteenRunsTheCoarsestPassAlone) {
  const int s = 16;
  const trl::tools::Scene scene = trl::tools::makeTranslationScene(s, s, 0.5, -0.25);
  Fields fields(s, s);
  CTensor<float> flow;
  testing::internal::CaptureStdout();
  COpticFlow::warpingGeometric(scene.image1, scene.image2, flow, fields.matchU, fields.matchV,
                               fields.matchWeight, nullptr, 0.0f, 30, 300, 5, 0, kEta, 3, 4, 1.85f);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("# scales = 1\n16x16 \ntime in matrix setup = ", 0), 0u) << out;

  // Pass p = 1: the level's copies reduced to their own size, the unwarped image2, the
  // gradient weight gamma * eta.
  CTensor<float> image1(scene.image1), image2(scene.image2), expected(s, s, 2, 0.0f);
  image1.downsample(s, s);
  image2.downsample(s, s);
  Fields copy(s, s);
  copy.matchU.downsample(s, s, fields.matchWeight);
  copy.matchV.downsample(s, s, fields.matchWeight);
  copy.matchWeight.downsample(s, s, fields.matchWeight);
  CMatrix<float> mask(s, s, 1.0f);
  testing::internal::CaptureStdout();
  COpticFlow::nonlinearIteration(image1, image2, mask, copy.matchU, copy.matchV, copy.matchWeight,
                                 expected, nullptr, 30, 300, float(5.0 * double(kEta)), 0, 3, 4,
                                 1.85f, 1);
  testing::internal::GetCapturedStdout();
  expectSameBits(flow, expected);
}

TEST(WarpingGeometric, RecoversASmoothMotionThroughThePyramid) {
  const trl::tools::Scene scene = trl::tools::makeTranslationScene(80, 60, 2.5, -1.5);
  Fields none(80, 60);
  none.matchWeight.fill(0.0f);
  CTensor<float> flow;
  testing::internal::CaptureStdout();
  COpticFlow::warpingGeometric(scene.image1, scene.image2, flow, none.matchU, none.matchV,
                               none.matchWeight, nullptr, 0.0f, 30, 300, 5, 0, kEta, 5, 10, 1.85f);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(flow.xSize(), 80);
  ASSERT_EQ(flow.zSize(), 2);
  double error = 0;
  int count = 0;
  for (int y = 10; y < 50; ++y)
    for (int x = 10; x < 70; ++x, ++count)
      error += std::hypot(flow(x, y, 0) - 2.5, flow(x, y, 1) + 1.5);
  // About 3 pixels of motion, far beyond what one level's linearisation follows (0.007 here).
  EXPECT_LT(error / count, 0.03);
}

TEST(WarpingGeometric, RejectsBadArguments) {
  const trl::tools::Scene scene = trl::tools::makeTranslationScene(20, 20, 0, 0);
  const trl::tools::Scene other = trl::tools::makeTranslationScene(21, 20, 0, 0);
  Fields f(20, 20);
  CTensor<float> flow;
  CMatrix<float> extra(19, 20, 0.0f);
  auto run = [&](const CTensor<float>& image2, float eta, int outer, CMatrix<float>* e) {
    COpticFlow::warpingGeometric(scene.image1, image2, flow, f.matchU, f.matchV, f.matchWeight, e,
                                 0.0f, 30, 300, 5, 0, eta, outer, 1, 1.85f);
  };
  EXPECT_THROW(run(other.image2, kEta, 1, nullptr), std::invalid_argument);
  EXPECT_THROW(run(scene.image2, 1.0f, 1, nullptr), std::invalid_argument);
  EXPECT_THROW(run(scene.image2, 0.0f, 1, nullptr), std::invalid_argument);
  EXPECT_THROW(run(scene.image2, NAN, 1, nullptr), std::invalid_argument);
  EXPECT_THROW(run(scene.image2, kEta, -1, nullptr), std::invalid_argument);
  EXPECT_THROW(run(scene.image2, kEta, 1, &extra), std::invalid_argument);
}

TEST(Warp, BordersAndExtrapolation) {
  const int w = 5, h = 4;
  CTensor<float> image(w, h, 2);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) image(x, y, 0) = float(10 * x + y), image(x, y, 1) = float(-x);
  CMatrix<bool> outside(w, h);
  CTensor<float> result(w, h, 2, -99.0f);

  // Zero flow: the image again, except the last column and row, outside and untouched.
  CTensor<float> flow(w, h, 2, 0.0f);
  COpticFlow::warp(image, result, outside, flow);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const bool edge = x == w - 1 || y == h - 1;
      EXPECT_EQ(outside(x, y), edge) << x << "," << y;
      for (int c = 0; c < 2; ++c) EXPECT_EQ(result(x, y, c), edge ? -99.0f : image(x, y, c));
    }
  }

  // Column 0 moved by u: -0.5 truncates to cell 0 and extrapolates; -1 is outside; 2.25
  // interpolates between columns 2 and 3; 3.5 needs column 4 and stays inside; 4 is outside.
  struct Case {
    float u;
    bool outside;
    float value;  // channel 0 at row 1
  };
  const Case cases[] = {{-0.5f, false, -4.0f},
                        {-1.0f, true, -99.0f},
                        {2.25f, false, 23.5f},
                        {3.5f, false, 36.0f},
                        {4.0f, true, -99.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.u);
    result.fill(-99.0f);
    flow.fill(0.0f);
    flow(0, 1, 0) = c.u;
    COpticFlow::warp(image, result, outside, flow);
    EXPECT_EQ(outside(0, 1), c.outside);
    EXPECT_FLOAT_EQ(result(0, 1, 0), c.value);
  }

  CTensor<float> narrow(w - 1, h, 2);
  EXPECT_THROW(COpticFlow::warp(image, narrow, outside, flow), std::invalid_argument);
}

}  // namespace
