#include "view/track_draw.h"

#include <gtest/gtest.h>

#include "view/frame_progress.h"

namespace trl::tools {
namespace {

TEST(TrackDrawing, TailsOverTheDimmedFrameInTheirColour) {
  const CTensor<float> frame(30, 20, 3, 100.0f);
  track::Track moving{.label = 0, .firstFrame = 0, .points = {}};
  for (int k = 0; k < 12; ++k)
    moving.points.push_back({2.0f + 2 * k, 10.0f});  // 2 px right a frame
  const track::Track fresh{.label = 0, .firstFrame = 11, .points = {{5, 3}}};
  const track::Track gone{.label = 0, .firstFrame = 0, .points = {{20, 15}}};
  const CTensor<float> p = drawTracks(frame, {moving, fresh, gone}, 11, TailColor::kMotion);
  // Untouched pixels are dimmed to 60 %.
  EXPECT_FLOAT_EQ(p(0, 0, 0), 60.0f);
  EXPECT_FLOAT_EQ(p(20, 15, 0), 60.0f);  // a track not alive in this frame is not drawn
  // The moving track: rightwards is red in the colour code, half way to
  // white at half the full-brightness motion of 4 px a frame.
  for (const int x : {6, 14, 24, 25}) {  // tail (last ten positions: x = 6 .. 24) and dot
    EXPECT_FLOAT_EQ(p(x, 10, 0), 255.0f) << x;
    EXPECT_FLOAT_EQ(p(x, 10, 1), 127.5f) << x;
  }
  EXPECT_FLOAT_EQ(p(4, 10, 0), 60.0f);  // older than ten positions
  // A track without motion yet is white.
  EXPECT_FLOAT_EQ(p(5, 3, 1), 255.0f);

  const CTensor<float> byLength = drawTracks(frame, {moving, fresh}, 11, TailColor::kLength);
  EXPECT_FLOAT_EQ(byLength(5, 3, 2), 255.0f);  // one frame old: blue
  EXPECT_FLOAT_EQ(byLength(5, 3, 0), 0.0f);
  // Twelve frames: 11 / 49 of the way from blue to red, in the blue-to-green half.
  EXPECT_NEAR(byLength(24, 10, 1), 510.0f * 11 / 49, 1e-3f);
  EXPECT_NEAR(byLength(24, 10, 2), 255.0f - 510.0f * 11 / 49, 1e-3f);
}

TEST(TrackDrawing, MaskIsWhiteWhereSet) {
  CMatrix<unsigned char> mask(3, 2, 0);
  mask(2, 1) = 1;
  const CTensor<float> image = maskImage(mask);
  EXPECT_EQ(image.zSize(), 3);
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(image(2, 1, c), 255.0f);
    EXPECT_EQ(image(0, 0, c), 0.0f);
  }
}

TEST(Progress, ReportsFramesRateAndTimeLeft) {
  EXPECT_EQ(FrameProgress::describe(10, 40, 5.0), "10/40 frames, 2.00 frames/s, 15 s left");
  EXPECT_EQ(FrameProgress::describe(3, -1, 2.0), "3 frames, 1.50 frames/s");
  EXPECT_EQ(FrameProgress::describe(0, 5, 0.0), "0/5 frames, 0.00 frames/s, 0 s left");
}

}  // namespace
}  // namespace trl::tools
