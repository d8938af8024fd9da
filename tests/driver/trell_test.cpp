// The entry points: rejected inputs, the once-smoothed images of both runs, the printed lines
// and their running totals, the smallest image, and known-truth flows of a scene with a large
// object motion.
#include "driver/trell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/parallel.h"
#include "filters/NFilter.h"
#include "gpu/OpticalFlowGPU_coarsetofine.h"
#include "scene/scene.h"
#include "support/scenes.h"

using testing::HasSubstr;

namespace {

bool sameBits(const CTensor<float>& a, const CTensor<float>& b) {
  return a.xSize() == b.xSize() && a.ySize() == b.ySize() && a.zSize() == b.zSize() &&
         (a.size() == 0 || std::memcmp(a.data(), b.data(), sizeof(float) * size_t(a.size())) == 0);
}

// A short solve for the tests that compare runs with each other.
struct Quick {
  float alpha = 30.0f, beta = 300.0f, gamma = 5.0f, eta = 0.95f;
  int outer = 1, inner = 2;
};

void quickTrell(const CTensor<float>& a, const CTensor<float>& b, CTensor<float>& f,
                CTensor<float>& g, float sigma) {
  const Quick q;
  trell(a, b, f, g, sigma, q.alpha, q.beta, q.gamma, q.eta, q.outer, q.inner);
}
void quickRun(CTensor<float>& a, CTensor<float>& b, CTensor<float>& f, float sigma) {
  const Quick q;
  runFlowGPU(a, b, f, sigma, q.alpha, q.beta, q.gamma, q.eta, q.outer, q.inner);
}

TEST(Trell, RejectsBadImagesBeforeAnyWork) {
  struct Bad {
    const char* name;
    int w1, h1, c1, w2, h2, c2;
    const char* message;
  };
  const Bad cases[] = {
      {"different widths", 40, 30, 3, 41, 30, 3,
       "the images differ in extent: 40x30x3 and 41x30x3"},
      {"different heights", 40, 30, 3, 40, 31, 3, "differ in extent"},
      {"different channels", 40, 30, 3, 40, 30, 1, "differ in extent"},
      {"one channel", 40, 30, 1, 40, 30, 1, "three colour channels, not 1"},
      {"four channels", 40, 30, 4, 40, 30, 4, "three colour channels, not 4"},
      {"width 24", 24, 30, 3, 24, 30, 3, "images of 24x30 are too small for the matching grid"},
      {"height 24", 30, 24, 3, 30, 24, 3, "images of 30x24 are too small"},
      {"empty", 0, 0, 0, 0, 0, 0, "three colour channels, not 0"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    CTensor<float> a(c.w1, c.h1, c.c1, 1.0f), b(c.w2, c.h2, c.c2, 2.0f);
    CTensor<float> forward(3, 2, 1, 7.0f), backward(2, 2, 2, 8.0f);
    const CTensor<float> forwardBefore = forward, backwardBefore = backward, aBefore = a;
    testing::internal::CaptureStdout();
    try {
      trell(a, b, forward, backward);
      ADD_FAILURE() << "trell accepted the images";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), testing::AllOf(testing::StartsWith("trell: "), HasSubstr(c.message)));
    }
    try {
      runFlowGPU(a, b, forward, 1.0f, 30.0f, 300.0f, 5.0f, 0.95f, 5, 10);
      ADD_FAILURE() << "runFlowGPU accepted the images";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(),
                  testing::AllOf(testing::StartsWith("runFlowGPU: "), HasSubstr(c.message)));
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(sameBits(forward, forwardBefore));
    EXPECT_TRUE(sameBits(backward, backwardBefore));
    EXPECT_TRUE(sameBits(a, aBefore));  // not smoothed either
  }
}

// Both directions work on the images smoothed exactly once (sigma 0 smooths nothing);
// runFlowGPU leaves its inputs smoothed, trell leaves the caller's images alone.
TEST(Trell, BothRunsSeeTheImagesSmoothedOnce) {
  const trl::tools::Scene scene = sceneOf(64, 48, 1, 2);
  for (const float sigma : {1.5f, 0.0f}) {
    SCOPED_TRACE(sigma);
    CTensor<float> once1 = scene.image1, once2 = scene.image2;
    if (sigma > 0) {
      NFilter::recursiveSmoothX(once1, sigma);
      NFilter::recursiveSmoothY(once1, sigma);
      NFilter::recursiveSmoothX(once2, sigma);
      NFilter::recursiveSmoothY(once2, sigma);
    }
    testing::internal::CaptureStdout();
    CTensor<float> forward, backward;
    quickTrell(scene.image1, scene.image2, forward, backward, sigma);

    CTensor<float> a = scene.image1, b = scene.image2, expectForward, expectBackward;
    quickRun(a, b, expectForward, sigma);
    EXPECT_TRUE(sameBits(a, once1) && sameBits(b, once2));
    CTensor<float> c = once2, d = once1;
    quickRun(c, d, expectBackward, 0.0f);
    testing::internal::GetCapturedStdout();

    EXPECT_TRUE(sameBits(forward, expectForward));
    EXPECT_TRUE(sameBits(backward, expectBackward));
    const trl::tools::Scene fresh = sceneOf(64, 48, 1, 2);
    EXPECT_TRUE(sameBits(scene.image1, fresh.image1) && sameBits(scene.image2, fresh.image2));
  }
}

// The smallest image: one grid point, a pyramid of a few levels, flows of the image's size.
TEST(Trell, TwentyFiveByTwentyFiveGivesFlowsOfItsSize) {
  const trl::tools::Scene scene = sceneOf(25, 25, 0, 3);
  CTensor<float> forward(7, 7, 7), backward;
  testing::internal::CaptureStdout();
  trell(scene.image1, scene.image2, forward, backward);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::StartsWith("1 1 25 25\n"));
  for (const CTensor<float>* f : {&forward, &backward}) {
    ASSERT_EQ(f->xSize(), 25);
    ASSERT_EQ(f->ySize(), 25);
    ASSERT_EQ(f->zSize(), 2);
    for (int i = 0; i < f->size(); ++i) ASSERT_TRUE(std::isfinite((*f)[i]));
  }
}

// A strip as wide as the inputs allow in practice: the finest level's inner products cross a
// dozen chunks per row, with bands of many rows on one thread. The finest level and its passes
// alone (eta 0.5 leaves the 25-pixel side no coarser level), where a run buffer sized for narrow
// rows overflowed: the nine coarser levels of eta 0.95 only repeated those inner products at
// almost the same width, for about three times the time.
TEST(Trell, WideStripGivesFiniteFlows) {
  const trl::tools::Scene scene = sceneOf(50000, 25, 0, 5);
  trl::device::ScopedThreadCount one(1);
  CTensor<float> forward, backward;
  testing::internal::CaptureStdout();
  const Quick q;
  trell(scene.image1, scene.image2, forward, backward, 0.0f, q.alpha, q.beta, q.gamma, 0.5f,
        q.outer, q.inner);
  testing::internal::GetCapturedStdout();
  for (const CTensor<float>* f : {&forward, &backward}) {
    ASSERT_EQ(f->xSize(), 50000);
    for (int i = 0; i < f->size(); ++i) ASSERT_TRUE(std::isfinite((*f)[i])) << i;
  }
}

// Endpoint errors over the pixels of one region: their median and the share below 3 pixels.
struct ErrorFigures {
  double median = 0, within3 = 0;
  int count = 0;
};
ErrorFigures figures(std::vector<double> errors) {
  ErrorFigures f;
  f.count = int(errors.size());
  if (errors.empty()) return f;
  std::sort(errors.begin(), errors.end());
  f.median = errors[errors.size() / 2];
  f.within3 = double(std::count_if(errors.begin(), errors.end(), [](double e) { return e < 3; })) /
              double(errors.size());
  return f;
}

// A textured object moving about 42 pixels over a background moving a few. The matches let
// trell follow the object, which the variational solve alone misses entirely; the backward
// flow carries the object back. Both directions print their lines in order.
TEST(Trell, RecoversALargeObjectMotionInBothDirections) {
  const int w = 200, h = 150;
  const trl::tools::Scene scene = sceneOf(w, h, 1, 4);
  const trl::tools::SceneObject& o = scene.objects[0];
  ASSERT_GE(std::hypot(o.dx, o.dy), 40.0);

  CTensor<float> forward, backward;
  testing::internal::CaptureStdout();
  trell(scene.image1, scene.image2, forward, backward);
  const std::string out = testing::internal::GetCapturedStdout();
  std::vector<float> u(size_t(w) * h), v(size_t(w) * h), none(size_t(w) * h, 0.0f);
  CTensor<float> image1 = scene.image1, image2 = scene.image2;
  testing::internal::CaptureStdout();
  variationalFlow(image1.data(), image2.data(), u.data(), v.data(), none.data(), none.data(),
                  none.data(), 1, h, w, 3, 0.0f, 30.0f, 300.0f, 5.0f, 0.95f, 5, 10, 1);
  testing::internal::GetCapturedStdout();

  std::vector<double> trellObject, plainObject, backObject, trellBackground;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const float fu = scene.flow(x, y, 0), fv = scene.flow(x, y, 1);
      if (trl::tools::isUnknownFlow(fu, fv)) continue;
      const double e = std::hypot(forward(x, y, 0) - fu, forward(x, y, 1) - fv);
      if (!(std::fabs(fu - o.dx) < 1.0 && std::fabs(fv - o.dy) < 1.0)) {
        trellBackground.push_back(e);
        continue;
      }
      trellObject.push_back(e);
      plainObject.push_back(std::hypot(u[size_t(y) * w + x] - fu, v[size_t(y) * w + x] - fv));
      // The object's pixel in the second image flows back by the inverse motion.
      const int x2 = int(std::lround(x + fu)), y2 = int(std::lround(y + fv));
      if (x2 >= 0 && x2 < w && y2 >= 0 && y2 < h)
        backObject.push_back(std::hypot(backward(x2, y2, 0) + fu, backward(x2, y2, 1) + fv));
    }
  const ErrorFigures t = figures(trellObject), p = figures(plainObject), b = figures(backObject),
                     g = figures(trellBackground);
  ASSERT_GT(t.count, 1000);
  EXPECT_LT(t.median, 1.0);
  EXPECT_GT(t.within3, 0.6);
  EXPECT_GT(p.median, 20.0);
  EXPECT_LT(p.within3, 0.1);
  EXPECT_GT(b.count, 1000);
  EXPECT_LT(b.median, 1.0);
  EXPECT_GT(b.within3, 0.6);
  EXPECT_LT(g.median, 1.0);
  EXPECT_GT(g.within3, 0.95);

  // One block of lines per direction: matching, solver, then the five running totals.
  const std::string f = "[0-9]+\\.[0-9]{6}";
  const std::string block = "44 32 200 150\nHOG creation = " + f + " msec\nHOG match = " + f +
                            " msec\n# scales = [0-9]+ \n(Increase eta or increase minimum "
                            "dimension\n)*Solver time = " +
                            f + " ms\nMakeMatrix time = " + f + " ms\nInterp time = " + f +
                            " ms\ndownsampling time = " + f + " ms\nMemcpy time = " + f +
                            " \nFilter time = " + f + " \nHOG time = " + f + " \nVar time = " + f +
                            " \nTotal time = (" + f + ") \n";
  EXPECT_THAT(out, testing::MatchesRegex(block + block));
  std::vector<double> totals;
  for (size_t at = 0; (at = out.find("Total time = ", at)) != std::string::npos; at += 13)
    totals.push_back(std::stod(out.substr(at + 13)));
  ASSERT_EQ(totals.size(), 2u);
  EXPECT_GT(totals[0], 0.0);
  EXPECT_GT(totals[1], totals[0]);  // never reset
}

}  // namespace
