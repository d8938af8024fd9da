#include "view/flow_color.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "flow/COpticFlowPart.h"
#include "scene/scene.h"

namespace trl::tools {
namespace {

// A 4x1 field: one ordinary vector, one unknown in the .flo sense, one NaN,
// one zero.
CTensor<float> mixedField() {
  CTensor<float> flow(4, 1, 2, 0.0f);
  flow(0, 0, 0) = 3;
  flow(0, 0, 1) = -4;
  flow(1, 0, 0) = kUnknownFlow;
  flow(1, 0, 1) = kUnknownFlow;
  flow(2, 0, 1) = std::numeric_limits<float>::quiet_NaN();
  return flow;
}

std::array<float, 3> pixel(const CTensor<float>& image, int x) {
  return {image(x, 0, 0), image(x, 0, 1), image(x, 0, 2)};
}

TEST(FlowColors, WheelIsWhiteAtRestHueForDirectionSaturationForLength) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = INFINITY, s = 4;
  struct Case {
    float u, v;
    std::array<float, 3> rgb;
  } cases[] = {
      {0, 0, {255, 255, 255}},      // at rest
      {s, 0, {255, 0, 0}},          // right, at the scale: full red
      {s / 2, 0, {255, 127, 127}},  // half the scale: half saturated
      {2 * s, 0, {191, 0, 0}},      // beyond the scale: dimmed to three quarters
      {0, s, {255, 229, 0}},        // down: between the 14th and 15th hue, yellow
      {-s, 0, {0, 208, 255}},       // left: the 28th hue, light blue
      {0, -s, {88, 0, 255}},        // up: violet
      {kUnknownFlow, 0, {255, 255, 255}},
      {-2e9f, 1, {255, 255, 255}},
      {nan, 0, {255, 255, 255}},
      {0, inf, {255, 255, 255}},
  };
  CTensor<float> flow(std::size(cases), 1, 2);
  for (int i = 0; i < flow.xSize(); ++i) {
    flow(i, 0, 0) = cases[i].u;
    flow(i, 0, 1) = cases[i].v;
  }
  const CTensor<float> image = colorImage(flow, s);
  ASSERT_EQ(image.zSize(), 3);
  for (int i = 0; i < flow.xSize(); ++i)
    EXPECT_EQ(pixel(image, i), cases[i].rgb) << cases[i].u << ", " << cases[i].v;
}

TEST(FlowColors, LibraryCodeKeepsItsColoursAndPaintsUnknownWhite) {
  const CTensor<float> flow = mixedField();
  const CTensor<float> image = colorImage(flow, 5.0f, ColorCode::Trell);
  CTensor<float> expected;
  COpticFlow::flowToImage(const_cast<CTensor<float>&>(flow), expected, 5.0f);
  ASSERT_EQ(image.zSize(), 3);
  EXPECT_EQ(pixel(image, 0), pixel(expected, 0));
  EXPECT_EQ(pixel(image, 1), (std::array<float, 3>{255, 255, 255}));
  EXPECT_EQ(pixel(image, 2), (std::array<float, 3>{255, 255, 255}));
  EXPECT_EQ(pixel(image, 3), (std::array<float, 3>{0, 0, 0}));  // no motion is black
}

TEST(FlowColors, ColorCodesByName) {
  EXPECT_EQ(colorCodeNamed("wheel"), ColorCode::Wheel);
  EXPECT_EQ(colorCodeNamed("trell"), ColorCode::Trell);
  EXPECT_FALSE(colorCodeNamed("Wheel"));
}

CTensor<float> uniformField(int w, int h, float u) {
  CTensor<float> flow(w, h, 2, 0.0f);
  for (int i = 0; i < flow.planeSize(); ++i) flow[i] = u;
  return flow;
}

TEST(MotionScale, SkipsUnknownAndNaNVectors) {
  const CTensor<float> mixed = mixedField();
  EXPECT_FLOAT_EQ(motionScale({&mixed}), 5.0f);  // of {5, 0}: the largest
  const CTensor<float> still(3, 2, 2, 0.0f);
  EXPECT_FLOAT_EQ(motionScale({&still}), 1.0f);
  const CTensor<float> unknown(3, 2, 2, kUnknownFlow);
  EXPECT_FLOAT_EQ(motionScale({&unknown}), 1.0f);
}

// One wrong match of 61.5 px over 21 pixels of a field that moves 1 px once set the scale of
// its colour image and left the image black.
TEST(MotionScale, AFewWrongVectorsDoNotSetTheScale) {
  CTensor<float> backward = uniformField(60, 40, 1.0f);
  for (int i = 0; i < 21; ++i) backward[100 + i] = 61.5f;
  EXPECT_FLOAT_EQ(motionScale({&backward}), 1.0f);
}

TEST(MotionScale, OneScaleForBothFields) {
  const CTensor<float> slow = uniformField(10, 10, 1.0f), fast = uniformField(10, 10, -3.0f);
  EXPECT_FLOAT_EQ(motionScale({&slow}), 1.0f);
  EXPECT_FLOAT_EQ(motionScale({&slow, &fast}), 3.0f);
  EXPECT_FLOAT_EQ(motionScale({&fast, &slow}), 3.0f);
}

// trell-flow once scaled its forward and backward images separately, so that they could not be
// compared, and one wrong match in the backward flow blacked it out.
TEST(ColorImages, OneRunsImagesShareOneScale) {
  const CTensor<float> forward = uniformField(60, 40, 1.0f);
  CTensor<float> backward = uniformField(60, 40, -1.0f);
  for (int i = 0; i < 21; ++i) backward[100 + i] = 61.5f;  // the wrong match
  backward[0] = 1.0f;
  const std::vector<CTensor<float>> images =
      colorImages({&forward, &backward}, 0, ColorCode::Wheel);
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(pixel(images[1], 0), pixel(images[0], 0));  // (1, 0) in both fields, one colour
  EXPECT_EQ(pixel(images[0], 0), (std::array<float, 3>{255, 0, 0}));  // 1 px: full colour
  const CTensor<float> none;
  const std::vector<CTensor<float>> alone = colorImages({&forward, &none}, 2.0f, ColorCode::Trell);
  EXPECT_EQ(alone[1].size(), 0);
  EXPECT_EQ(pixel(alone[0], 0), pixel(colorImage(forward, 2.0f, ColorCode::Trell), 0));
}

}  // namespace
}  // namespace trl::tools
