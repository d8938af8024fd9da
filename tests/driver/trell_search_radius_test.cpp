// trell with a search radius (trl::FlowOptions::searchRadius): the method's flows bit for bit
// at the default radius, bad radii refused before any work, objects moving beyond the method's
// window found with a wide radius while the background stays as it was, and no pull from the
// matches of points that leave the image or are hidden in the second image.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "device/device.h"
#include "driver/trell.h"
#include "matching/HOGMatch_wide.h"
#include "scene/scene.h"
#include "support/sanitized.h"
#include "tests/gpu/gpu_plane.h"
#include "view/silence.h"

using testing::HasSubstr;

namespace {

// Built for the sanitizers, which makes these calls many times slower, the wide-radius cases run
// on scenes of half the size, with the wide motions, the radii and the margins halved (the usual
// scene's motions stay within the method's window): the same searches (the method's window, the
// wide search coarse to fine), objects still leaving the image, at a quarter of the pixels. The
// figures at full size are the Release build's.
constexpr int kScale = kSanitizedBuild ? 2 : 1;

bool sameBits(const CTensor<float>& a, const CTensor<float>& b) {
  return a.xSize() == b.xSize() && a.ySize() == b.ySize() && a.zSize() == b.zSize() &&
         std::memcmp(a.data(), b.data(), sizeof(float) * size_t(a.size())) == 0;
}

struct Flows {
  CTensor<float> forward, backward;
};

Flows withOptions(const trl::tools::Scene& s, const trl::FlowOptions& o) {
  Flows f;
  const trl::tools::SilencedOutput quiet(true);
  trell(s.image1, s.image2, f.forward, f.backward, o);
  return f;
}

trl::tools::Scene wideScene(int width, int height, std::uint64_t seed, int scale = 1) {
  return trl::tools::makeScene({.width = width / scale,
                                .height = height / scale,
                                .seed = seed,
                                .objectCount = 2,
                                .minMotion = 120.0 / scale,
                                .maxMotion = 250.0 / scale});
}

TEST(FlowOptions, DefaultRadiusGivesTheSpecifiedEntriesFlowsBitForBit) {
  const trl::tools::Scene scene = trl::tools::makeScene({.width = 160, .height = 120, .seed = 4});
  Flows plain;
  {
    const trl::tools::SilencedOutput quiet(true);
    trell(scene.image1, scene.image2, plain.forward, plain.backward);
  }
  const Flows byDefault = withOptions(scene, {});
  EXPECT_TRUE(sameBits(byDefault.forward, plain.forward));
  EXPECT_TRUE(sameBits(byDefault.backward, plain.backward));

  trl::FlowOptions o;
  o.sigma = 0.8f;
  o.alpha = 20.0f;
  o.beta = 150.0f;
  o.gamma = 3.0f;
  o.eta = 0.9f;
  o.outerIterations = 2;
  o.innerIterations = 4;
  o.searchRadius = 80;
  Flows eleven;
  {
    const trl::tools::SilencedOutput quiet(true);
    trell(scene.image1, scene.image2, eleven.forward, eleven.backward, o.sigma, o.alpha, o.beta,
          o.gamma, o.eta, o.outerIterations, o.innerIterations);
  }
  const Flows viaOptions = withOptions(scene, o);
  EXPECT_TRUE(sameBits(viaOptions.forward, eleven.forward));
  EXPECT_TRUE(sameBits(viaOptions.backward, eleven.backward));
}

TEST(FlowOptions, RadiusOutsideEightToTheLargerSideIsRefusedBeforeAnyWork) {
  const trl::tools::Scene scene = trl::tools::makeScene({.width = 60, .height = 40, .seed = 1});
  for (int radius : {7, 0, 61}) {
    SCOPED_TRACE(radius);
    CTensor<float> forward(3, 2, 2, 5.0f), backward(3, 2, 2, 6.0f);
    trl::FlowOptions o;
    o.searchRadius = radius;
    try {
      trell(scene.image1, scene.image2, forward, backward, o);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(),
                  HasSubstr("search radius " + std::to_string(radius) + " is outside 8 to 60"));
    }
    EXPECT_EQ(forward.xSize(), 3);
    EXPECT_EQ(backward(0, 0, 0), 6.0f);
  }
}

// Mean forward endpoint errors over the known pixels, split into the objects (true motion
// above 30 pixels) and the background, and over the "pure" pixels of each: those whose
// neighbourhood of +-margin pixels holds only their own kind (no unknown pixel either).
struct SplitErrors {
  double objects = 0, background = 0, pureObjects = 0, pureBackground = 0;
  double all = 0;  // every known pixel
};
SplitErrors splitErrors(const CTensor<float>& flow, const CTensor<float>& truth, int margin) {
  const int w = truth.xSize(), h = truth.ySize(), n = w * h;
  std::vector<int> kind(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const float u = truth[i], v = truth[i + n];
    kind[size_t(i)] = trl::tools::isUnknownFlow(u, v) ? 2 : std::hypot(u, v) > 30 ? 0 : 1;
  }
  double sum[4] = {}, count[4] = {};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int i = y * w + x, k = kind[size_t(i)];
      if (k == 2) continue;
      bool pure = true;
      for (int yy = std::max(0, y - margin); pure && yy <= std::min(h - 1, y + margin); ++yy)
        for (int xx = std::max(0, x - margin); xx <= std::min(w - 1, x + margin); ++xx)
          if (kind[size_t(yy * w + xx)] != k) {
            pure = false;
            break;
          }
      const double e = std::hypot(double(flow[i]) - truth[i], double(flow[i + n]) - truth[i + n]);
      sum[k] += e;
      count[k] += 1;
      if (pure) {
        sum[2 + k] += e;
        count[2 + k] += 1;
      }
    }
  return {sum[0] / count[0], sum[1] / count[1], sum[2] / count[2], sum[3] / count[3],
          (sum[0] + sum[1]) / (count[0] + count[1])};
}

// 640 x 480, two textured objects moving 120 to 250 pixels. The method's window misses them
// entirely; radius 320 finds them. Near the objects' outlines the variational solve smooths
// across motion jumps of 200 pixels, which leaves a rim of some pixels' width on both sides
// whatever the matches (it stays with correct matches only, and more matches on one side of
// an outline move it to the other): the objects' interiors, the background away from them
// and the error over the whole image are what the matches decide.
TEST(FlowOptions, WideRadiusFindsObjectsBeyondTheWindowAndKeepsTheBackground) {
  const trl::tools::Scene scene = wideScene(640, 480, 1, kScale);
  trl::FlowOptions o;
  const Flows method = withOptions(scene, o);
  o.searchRadius = 320 / kScale;
  const Flows wide = withOptions(scene, o);
  const SplitErrors m = splitErrors(method.forward, scene.flow, 24 / kScale);
  const SplitErrors w = splitErrors(wide.forward, scene.flow, 24 / kScale);
  const SplitErrors wInner = splitErrors(wide.forward, scene.flow, 12 / kScale);
  // The method misses the objects: its error there is in proportion to their motion.
  EXPECT_GT(m.objects, 20.0 / kScale);
  EXPECT_GT(m.all, 15.0 / kScale);
  EXPECT_LT(w.all, 4.0);
  EXPECT_LT(wInner.pureObjects, 2.0);
  EXPECT_LT(w.pureBackground, m.pureBackground + 0.1);
  EXPECT_LT(m.pureBackground, 0.1);
}

// On the scene with objects moving 40 to 80 pixels, within the method's window, the wide
// radius gives what the method gives. (A test of its own so that the two halves'
// four full-size calls can run side by side.)
TEST(FlowOptions, WideRadiusKeepsTheUsualSceneAsTheMethodHasIt) {
  trl::FlowOptions o;
  const trl::tools::Scene usual =
      trl::tools::makeScene({.width = 640 / kScale, .height = 480 / kScale, .seed = 1});
  o.searchRadius = 80;
  const SplitErrors mu = splitErrors(withOptions(usual, o).forward, usual.flow, 24 / kScale);
  o.searchRadius = 320 / kScale;
  const SplitErrors wu = splitErrors(withOptions(usual, o).forward, usual.flow, 24 / kScale);
  EXPECT_LT(wu.objects, mu.objects + 0.2);
  EXPECT_LT(wu.background, mu.background + 0.05);
}

// Accepted matches of the points whose true flow is unknown (they leave the image, or are
// hidden in the second image) do not pull their neighbourhood off: within 6 pixels of each,
// the flow stays within 3 pixels of the truth wherever the truth is known.
TEST(FlowOptions, MatchesOfLeavingAndHiddenPointsDoNotPullTheirNeighbourhood) {
  for (std::uint64_t seed : {1, 3}) {
    SCOPED_TRACE(seed);
    const trl::tools::Scene scene = wideScene(320, 240, seed, kScale);
    const int w = scene.image1.xSize(), h = scene.image1.ySize(), n = w * h;
    bool leaves = false;
    for (const trl::tools::SceneObject& ob : scene.objects)
      leaves |= ob.centerY + ob.dy + std::max(ob.radiusX, ob.radiusY) > h ||
                ob.centerX + ob.dx + std::max(ob.radiusX, ob.radiusY) > w;
    EXPECT_TRUE(leaves) << "the scene should have an object leaving the image";

    trl::test::GpuPlane img1(w, h, 3), img2(w, h, 3), u(w, h), v(w, h), weight(w, h);
    for (int c = 0; c < 3; ++c)
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          img1.at(x, c * h + y) = scene.image1(x, y, c);
          img2.at(x, c * h + y) = scene.image2(x, y, c);
        }
    {
      const trl::tools::SilencedOutput quiet(true);
      trl::matching::createAndMatchHOGWithin(img1.data(), img2.data(), u.data(), v.data(),
                                             weight.data(), h, w, img1.pitch(), 3, 250 / kScale);
    }
    trl::FlowOptions o;
    o.searchRadius = 250 / kScale;
    const Flows flow = withOptions(scene, o);
    int unknownMatches = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int i = y * w + x;
        if (!(weight.at(x, y) > 0) || !trl::tools::isUnknownFlow(scene.flow[i], scene.flow[i + n]))
          continue;
        ++unknownMatches;
        for (int yy = std::max(0, y - 6); yy <= std::min(h - 1, y + 6); ++yy)
          for (int xx = std::max(0, x - 6); xx <= std::min(w - 1, x + 6); ++xx) {
            const int j = yy * w + xx;
            const float tu = scene.flow[j], tv = scene.flow[j + n];
            if (trl::tools::isUnknownFlow(tu, tv)) continue;
            EXPECT_LT(std::hypot(flow.forward[j] - tu, flow.forward[j + n] - tv), 3.0)
                << "at " << xx << "," << yy << " near the match of " << x << "," << y;
          }
      }
    EXPECT_GT(unknownMatches, 0) << "no match of a leaving or hidden point to look at";
  }
}

}  // namespace
