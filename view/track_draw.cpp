/*
 * Draws point tracks over a dimmed copy of a frame, and turns a mask into a black and white
 * picture. drawTracks() picks one colour per track, from motionColor() or lengthColor(), then
 * draws the tail with line() and the head as a dot. Both end in plot(), which overwrites pixels,
 * so later tracks cover earlier ones.
 */
#include "view/track_draw.h"

#include <algorithm>
#include <cmath>

#include "flow/COpticFlowPart.h"

namespace trl::tools {
namespace {

constexpr float kDimming = 0.6f;
constexpr int kOldTrack = 50;  // frames at which the length colour reaches red

struct Rgb {
  float r, g, b;
};

void plot(CTensor<float>& image, int x, int y, const Rgb& c) {
  // Clipping here lets callers pass points outside the image, such as a dot at the right or bottom
  // edge.
  if (x < 0 || y < 0 || x >= image.xSize() || y >= image.ySize()) return;
  image(x, y, 0) = c.r;
  image(x, y, 1) = c.g;
  image(x, y, 2) = c.b;
}

// A line from a to b, a pixel wide: the pixels nearest to points every
// quarter pixel along it.
void line(CTensor<float>& image, track::TrackPoint a, track::TrackPoint b, const Rgb& c) {
  const float length = std::hypot(b.x - a.x, b.y - a.y);
  // At least one step, so that two equal points do not divide by zero below.
  const int steps = std::max(1, static_cast<int>(std::ceil(4.0f * length)));
  for (int k = 0; k <= steps; ++k) {
    const float t = static_cast<float>(k) / static_cast<float>(steps);
    plot(image, static_cast<int>(std::lround(a.x + t * (b.x - a.x))),
         static_cast<int>(std::lround(a.y + t * (b.y - a.y))), c);
  }
}

Rgb motionColor(float u, float v, float scale) {
  const float length = std::hypot(u, v);
  // Written as a negation so that NaN also ends here as white, as does zero length, which could
  // not be normalised.
  if (!(length > 0)) return {255, 255, 255};
  // The hue of the direction at full brightness, mixed with white for slow motion.
  Rgb hue;
  COpticFlow::cartesianToRGB(u / length, v / length, hue.r, hue.g, hue.b);
  const float mix = std::min(1.0f, length / scale);
  return {255 + mix * (hue.r - 255), 255 + mix * (hue.g - 255), 255 + mix * (hue.b - 255)};
}

Rgb lengthColor(int frames) {
  // Blue to green over the first half, green to red over the second.
  const float t = std::min(1.0f, static_cast<float>(frames - 1) / (kOldTrack - 1));
  // Age 1 gives t = 0 and pure blue, t = 0.5 pure green, and age 50 or more t = 1 and pure red.
  if (t < 0.5f) return {0, 510 * t, 255 - 510 * t};
  return {510 * (t - 0.5f), 255 - 510 * (t - 0.5f), 0};
}

}  // namespace

CTensor<float> drawTracks(const CTensor<float>& image, const std::vector<track::Track>& live,
                          int frame, TailColor color, float motionScale) {
  CTensor<float> picture = image;
  // Dims before drawing, so that the tails keep their full brightness.
  for (int i = 0; i < picture.size(); ++i) picture[i] *= kDimming;
  for (const track::Track& t : live) {
    // Index of this frame's position within the track; tracks that start later or have already
    // ended are skipped.
    const int last = frame - t.firstFrame;
    if (last < 0 || last >= static_cast<int>(t.points.size())) continue;
    // With last = 25 the tail runs from 16 to 25: ten positions joined by nine lines.
    const int first = std::max(0, last - kTailLength + 1);
    const track::TrackPoint head = t.points[last], tail = t.points[first];
    // The mean motion is the head's offset from the tail's start over the steps between them; a
    // track with a single position has none and is drawn white.
    const Rgb c = color == TailColor::kMotion
                      ? (last > first ? motionColor((head.x - tail.x) / (last - first),
                                                    (head.y - tail.y) / (last - first), motionScale)
                                      : Rgb{255, 255, 255})
                      : lengthColor(last + 1);
    for (int k = first; k < last; ++k) line(picture, t.points[k], t.points[k + 1], c);
    const int x = static_cast<int>(std::lround(head.x)), y = static_cast<int>(std::lround(head.y));
    // The dot is 2 x 2 pixels, reaching right and down from the rounded head.
    for (int dy = 0; dy <= 1; ++dy)
      for (int dx = 0; dx <= 1; ++dx) plot(picture, x + dx, y + dy, c);
  }
  return picture;
}

CTensor<float> maskImage(const CMatrix<unsigned char>& mask) {
  CTensor<float> image(mask.xSize(), mask.ySize(), 3);
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < mask.size(); ++i) image.plane(c)[i] = mask.data()[i] ? 255.0f : 0.0f;
  return image;
}

}  // namespace trl::tools
