// The presets: "method" is the default options and so the method's flow, bit for bit; a preset's
// search radius fits every image size while one given is checked; unknown names are refused.
#include "driver/trell_presets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "driver/trell.h"
#include "support/scenes.h"

namespace {

// Compares bytes rather than values, so 0.0 and -0.0 count as different and identical NaNs as
// equal. Only the total element count is checked, not the extent of each axis.
bool sameBits(const CTensor<float>& a, const CTensor<float>& b) {
  return a.size() == b.size() &&
         std::memcmp(a.data(), b.data(), sizeof(float) * size_t(a.size())) == 0;
}

TEST(Presets, MethodIsTheDefaultOptionsAndGivesTheMethodsFlow) {
  const trl::FlowOptions m = trl::presetOptions("method"), d;
  // The fields are compared one by one, so a new option is covered here only once it gets its own
  // line.
  EXPECT_EQ(m.sigma, d.sigma);
  EXPECT_EQ(m.alpha, d.alpha);
  EXPECT_EQ(m.beta, d.beta);
  EXPECT_EQ(m.gamma, d.gamma);
  EXPECT_EQ(m.eta, d.eta);
  EXPECT_EQ(m.outerIterations, d.outerIterations);
  EXPECT_EQ(m.innerIterations, d.innerIterations);
  EXPECT_EQ(m.searchRadius, d.searchRadius);
  EXPECT_EQ(m.fitSearchRadius, d.fitSearchRadius);
  EXPECT_EQ(m.refine, d.refine);
  EXPECT_EQ(m.interpolate, d.interpolate);
  EXPECT_EQ(m.keypoints, d.keypoints);
  EXPECT_EQ(m.denseMatches, d.denseMatches);
  EXPECT_EQ(m.preferInterpolated, d.preferInterpolated);
  EXPECT_EQ(m.refineSideBySide, d.refineSideBySide);
  EXPECT_EQ(m.refineZeta, d.refineZeta);
  EXPECT_EQ(m.backward, d.backward);

  const trl::tools::Scene scene = sceneOf(64, 48, 1, 5);
  CTensor<float> f1, b1, f2, b2;
  testing::internal::CaptureStdout();
  // Passes no options, so this run takes the defaults that the preset run below must reproduce.
  trell(scene.image1, scene.image2, f1, b1);
  trell(scene.image1, scene.image2, f2, b2, trl::presetOptions("method"));
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(sameBits(f1, f2));
  EXPECT_TRUE(sameBits(b1, b2));
}

TEST(Presets, APresetsSearchRadiusFitsTheImageAndAGivenOneIsChecked) {
  trl::FlowOptions wide;
  wide.searchRadius = 320;
  wide.fitSearchRadius = true;
  // With fitting on, 320 stays for 640x480 but drops to the longer side for 200x150 and 120x300.
  // 48x40 expects 80, more than either side, so the longer side is not the only bound.
  const struct {
    int width, height, radius;
  } cases[] = {{640, 480, 320}, {200, 150, 200}, {120, 300, 300}, {48, 40, 80}};
  for (const auto& c : cases)
    EXPECT_EQ(trl::searchRadiusFor(wide, c.width, c.height), c.radius)
        << c.width << "x" << c.height;
  // From here on wide holds a plain radius of 320, which the last check of this test relies on to
  // be refused.
  wide.fitSearchRadius = false;
  EXPECT_EQ(trl::searchRadiusFor(wide, 48, 40), 320);

  // The accurate preset runs on an image smaller than its radius; the same radius given is refused.
  const trl::tools::Scene scene = sceneOf(48, 40, 1, 3);
  CTensor<float> f, b;
  testing::internal::CaptureStdout();
  trell(scene.image1, scene.image2, f, b, trl::presetOptions("accurate"));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(f.xSize(), 48);
  EXPECT_THROW(trell(scene.image1, scene.image2, f, b, wide), std::invalid_argument);
}

TEST(Presets, AnUnknownNameIsRefusedWithThePresets) {
  // The empty name does not fall back to the default, and "Method" shows that case matters.
  for (const char* name : {"", "Method", "best"}) {
    try {
      trl::presetOptions(name);
      // Reached only when nothing was thrown; the failure is not fatal, so the remaining names
      // still run.
      ADD_FAILURE() << name;
    } catch (const std::invalid_argument& e) {
      // The whole text is compared, so adding, renaming or reordering presets in the message means
      // updating it here.
      EXPECT_EQ(std::string(e.what()),
                "unknown preset '" + std::string(name) + "' (presets: method, accurate, fast)");
    }
  }
}

}  // namespace
