// Colour coding of flow fields: the direction of a vector picks the hue on a
// wheel of six key colours (red at 0 degrees, magenta 45, blue 90, cyan 135,
// green 180, yellow 270), its length the brightness, black at zero.
#include <cmath>
#include <stdexcept>
#include <string>

#include "flow/COpticFlowPart.h"
#include "math/NMath.h"

namespace COpticFlow {

namespace {

struct KeyColour {
  float r, g, b;
};

// One segment of the half angle phi = theta / 2: [lower, lower + width) blends from `from` to `to`.
struct Segment {
  double lower;  // fraction of pi
  double width;  // fraction of pi
  KeyColour from, to;
};

constexpr KeyColour kRed{255, 0, 0}, kMagenta{255, 0, 255}, kBlue{64, 64, 255}, kCyan{0, 255, 255},
    kGreen{0, 255, 0}, kYellow{255, 255, 0};

constexpr Segment kSegments[] = {
    {0.0, 0.125, kRed, kMagenta},  {0.125, 0.125, kMagenta, kBlue}, {0.25, 0.125, kBlue, kCyan},
    {0.375, 0.125, kCyan, kGreen}, {0.5, 0.25, kGreen, kYellow},    {0.75, 0.25, kYellow, kRed},
};

// Direction in [0, 2 pi) from the positive x axis towards the positive y axis.
float direction(float x, float y) {
  const float pi = NMath::Pi;
  if (x == 0) return y >= 0 ? pi / 2 : 3 * pi / 2;
  if (x > 0 && y >= 0) return std::atan(y / x);
  if (x > 0) return static_cast<float>(2.0 * pi + std::atan(static_cast<double>(y / x)));
  return static_cast<float>(static_cast<double>(pi) + std::atan(static_cast<double>(y / x)));
}

float channel(float from, float to, float t, float brightness) {
  const float value = std::trunc(((1 - t) * from + t * to) * brightness);
  return value < 0 ? 0 : (value > 255 ? 255 : value);
}

}  // namespace

void cartesianToRGB(float x, float y, float& r, float& g, float& b) {
  r = g = b = 0;
  if (std::isnan(x) || std::isnan(y)) return;  // no direction: black
  float brightness = std::sqrt(x * x + y * y);
  if (brightness > 1) brightness = 1;
  const float phi = direction(x, y) * 0.5f;
  const double pi = NMath::Pi;
  for (int i = 0; i < 6; ++i) {
    const Segment& segment = kSegments[i];
    const double lower = pi * segment.lower;
    // Upper bounds are pi times 0.125 .. 0.75 in double; the last one is pi itself, in float.
    const bool inside = i < 5 ? phi >= lower && phi < pi * (segment.lower + segment.width)
                              : phi >= lower && phi <= NMath::Pi;
    if (!inside) continue;
    const float t = static_cast<float>((phi - lower) / (pi * segment.width));
    r = channel(segment.from.r, segment.to.r, t, brightness);
    g = channel(segment.from.g, segment.to.g, t, brightness);
    b = channel(segment.from.b, segment.to.b, t, brightness);
    return;
  }
  // phi outside [0, pi] (an infinite component): left black.
}

void flowToImage(CTensor<float>& flow, CTensor<float>& image, float maxMotion) {
  if (flow.zSize() < 2)
    throw std::invalid_argument("flowToImage: flow has " + std::to_string(flow.zSize()) +
                                " channels, 2 needed");
  // Coding into the flow's own tensor: read from a copy.
  CTensor<float> copy;
  const CTensor<float>* source = &flow;
  if (&image == &flow) {
    copy = flow;
    source = &copy;
  }
  image.resize(source->xSize(), source->ySize(), 3);
  // 1 / (2 sqrt(2) maxMotion), in double, rounded to float
  const float factor = static_cast<float>(0.3535533905932738 / static_cast<double>(maxMotion));
  for (int y = 0; y < source->ySize(); ++y) {
    for (int x = 0; x < source->xSize(); ++x) {
      cartesianToRGB((*source)(x, y, 0) * factor, (*source)(x, y, 1) * factor, image(x, y, 0),
                     image(x, y, 1), image(x, y, 2));
    }
  }
}

}  // namespace COpticFlow
