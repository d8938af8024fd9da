// Colour coding: key colours of the wheel, brightness, the single-precision
// boundary cases, and flowToImage's scaling and layout.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "flow/COpticFlowPart.h"

namespace {

struct Rgb {
  float r, g, b;
};

Rgb colour(float x, float y) {
  Rgb c{-1, -1, -1};
  COpticFlow::cartesianToRGB(x, y, c.r, c.g, c.b);
  return c;
}

TEST(CartesianToRGB, KnownVectors) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float x, y;
    Rgb expected;
  };
  const Case cases[] = {
      {1, 0, {255, 0, 0}},     // 0 degrees: red
      {1, 1, {255, 0, 255}},   // 45: magenta
      {0, 1, {64, 64, 255}},   // 90: blue
      {-1, 0, {0, 255, 0}},    // 180: green
      {0.5f, 0, {127, 0, 0}},  // half brightness, truncated
      {0, 0, {0, 0, 0}},       // zero vector: black
      {3, 4, {220, 11, 255}},  // brightness capped at 1
      {0, -1, {254, 255, 0}},  // 3pi/2 in float lies just below the yellow key
      {0, -0.5f, {127, 127, 0}}, {-0.0f, 2, {64, 64, 255}},
      {nan, 1, {0, 0, 0}},  // no direction: black
      {1, nan, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "(" << c.x << ", " << c.y << ")");
    const Rgb got = colour(c.x, c.y);
    EXPECT_EQ(got.r, c.expected.r);
    EXPECT_EQ(got.g, c.expected.g);
    EXPECT_EQ(got.b, c.expected.b);
  }
}

// Around the whole wheel every channel is a whole number in 0..255, and a
// vector and a longer one of the same direction differ only in brightness.
TEST(CartesianToRGB, ChannelsAreWholeNumbersInRange) {
  for (int step = 0; step < 720; ++step) {
    const double angle = step * M_PI / 360;
    for (float length : {0.3f, 1.0f, 5.0f}) {
      const Rgb c = colour(static_cast<float>(length * std::cos(angle)),
                           static_cast<float>(length * std::sin(angle)));
      for (float v : {c.r, c.g, c.b}) {
        ASSERT_GE(v, 0) << step;
        ASSERT_LE(v, 255) << step;
        ASSERT_EQ(v, std::trunc(v)) << step;
      }
    }
  }
}

TEST(FlowToImage, ScalesByTwoRootTwoMaxMotionAndFillsThreePlanes) {
  const float maxMotion = 4;
  const float full = 2 * std::sqrt(2.0f) * maxMotion;
  CTensor<float> flow(3, 2, 2, 0.0f);
  flow(0, 0, 0) = 1.01f * full;      // full-brightness red
  flow(1, 0, 0) = full / 2 + 1e-4f;  // half-brightness red
  flow(2, 0, 1) = 100 * full;        // long vectors keep full brightness
  flow(0, 1, 0) = -2 * full;         // green
  CTensor<float> image(1, 1, 1, 0.0f);
  COpticFlow::flowToImage(flow, image, maxMotion);
  ASSERT_EQ(image.xSize(), 3);
  ASSERT_EQ(image.ySize(), 2);
  ASSERT_EQ(image.zSize(), 3);
  const Rgb expected[2][3] = {{{255, 0, 0}, {127, 0, 0}, {64, 64, 255}},
                              {{0, 255, 0}, {0, 0, 0}, {0, 0, 0}}};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      SCOPED_TRACE(testing::Message() << "pixel " << x << ", " << y);
      EXPECT_EQ(image(x, y, 0), expected[y][x].r);
      EXPECT_EQ(image(x, y, 1), expected[y][x].g);
      EXPECT_EQ(image(x, y, 2), expected[y][x].b);
    }
}

TEST(FlowToImage, CodingIntoTheFlowItselfReadsTheOriginalVectors) {
  CTensor<float> flow(4, 3, 2);
  for (int i = 0; i < flow.size(); ++i) flow[i] = std::sin(0.7f * i) * 3;
  CTensor<float> separate;
  COpticFlow::flowToImage(flow, separate, 1.5f);
  COpticFlow::flowToImage(flow, flow, 1.5f);
  ASSERT_EQ(flow.zSize(), 3);
  for (int i = 0; i < flow.size(); ++i) EXPECT_EQ(flow[i], separate[i]) << i;
}

TEST(FlowToImage, RejectsFlowWithoutTwoChannels) {
  CTensor<float> single(2, 2, 1, 1.0f);
  CTensor<float> image;
  EXPECT_THROW(COpticFlow::flowToImage(single, image, 1), std::invalid_argument);
}

}  // namespace
