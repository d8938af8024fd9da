#include "view/flow_color.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "flow/COpticFlowPart.h"
#include "view/flow_eval.h"

namespace trl::tools {
namespace {

using Rgb = std::array<float, 3>;

// The wheel's 55 hues, in steps around the circle: red to yellow in 15, yellow to green in 6,
// green to cyan in 4, cyan to blue in 11, blue to magenta in 13, magenta back to red in 6
// (more steps where the eye tells hues apart better).
std::vector<Rgb> makeWheel() {
  struct Segment {
    int steps;
    Rgb from, to;
  };
  const Segment segments[] = {{15, {255, 0, 0}, {255, 255, 0}}, {6, {255, 255, 0}, {0, 255, 0}},
                              {4, {0, 255, 0}, {0, 255, 255}},  {11, {0, 255, 255}, {0, 0, 255}},
                              {13, {0, 0, 255}, {255, 0, 255}}, {6, {255, 0, 255}, {255, 0, 0}}};
  std::vector<Rgb> wheel;
  for (const Segment& s : segments)
    for (int i = 0; i < s.steps; ++i) {
      Rgb colour;
      for (int c = 0; c < 3; ++c)
        colour[c] = s.from[c] + (s.to[c] - s.from[c]) * static_cast<float>(i) / s.steps;
      wheel.push_back(colour);
    }
  return wheel;
}

const std::vector<Rgb>& wheel() {
  static const std::vector<Rgb> colours = makeWheel();
  return colours;
}

// One known vector, already divided by the scale. The wheel's list runs from red (motion to
// the right) as the direction turns through down (y grows downwards), left and up; the colour
// fades to white towards no motion and is dimmed to three quarters beyond the scale.
Rgb wheelColour(float u, float v) {
  const std::vector<Rgb>& hues = wheel();
  const int n = static_cast<int>(hues.size());
  const float radius = std::sqrt(u * u + v * v);
  const float angle = std::atan2(-v, -u) / static_cast<float>(M_PI);  // -1 .. 1
  const float position = (angle + 1.0f) / 2.0f * static_cast<float>(n - 1);
  const int k0 = static_cast<int>(std::floor(position));
  const int k1 = k0 + 1 == n ? 0 : k0 + 1;
  const float f = position - static_cast<float>(k0);
  Rgb rgb;
  for (int c = 0; c < 3; ++c) {
    float colour = ((1 - f) * hues[k0][c] + f * hues[k1][c]) / 255.0f;
    colour = radius <= 1 ? 1 - radius * (1 - colour) : colour * 0.75f;
    rgb[c] = std::floor(255.0f * colour);
  }
  return rgb;
}

}  // namespace

std::optional<ColorCode> colorCodeNamed(const std::string& name) {
  if (name == "wheel") return ColorCode::Wheel;
  if (name == "trell") return ColorCode::Trell;
  return std::nullopt;
}

float motionScale(std::initializer_list<const CTensor<float>*> fields) {
  std::vector<double> lengths;
  for (const CTensor<float>* field : fields) {
    const int n = field->planeSize();
    for (int i = 0; i < n; ++i) {
      const float u = field->data()[i], v = field->data()[i + n];
      if (isKnownVector(u, v)) lengths.push_back(std::hypot(double{u}, double{v}));
    }
  }
  if (lengths.empty()) return 1.0f;
  // Nearest rank: the smallest length that at least 99 % of the vectors do not exceed.
  const auto rank = static_cast<std::size_t>(std::ceil(kScalePercentile * lengths.size()));
  const auto at = lengths.begin() + static_cast<std::ptrdiff_t>(std::max<std::size_t>(rank, 1) - 1);
  std::nth_element(lengths.begin(), at, lengths.end());
  return *at > 0 ? static_cast<float>(*at) : 1.0f;
}

CTensor<float> colorImage(const CTensor<float>& flow, float scale, ColorCode code) {
  const int n = flow.planeSize();
  CTensor<float> image(flow.xSize(), flow.ySize(), 3, 255.0f);
  if (code == ColorCode::Trell) {
    CTensor<float> known = flow;
    for (int i = 0; i < n; ++i)
      if (!isKnownVector(known[i], known[i + n])) known[i] = known[i + n] = 0;
    COpticFlow::flowToImage(known, image, scale);
  }
  for (int i = 0; i < n; ++i) {
    const float u = flow.data()[i], v = flow.data()[i + n];
    if (!isKnownVector(u, v)) {
      for (int c = 0; c < 3; ++c) image[i + c * n] = 255.0f;
    } else if (code == ColorCode::Wheel) {
      const Rgb rgb = wheelColour(u / scale, v / scale);
      for (int c = 0; c < 3; ++c) image[i + c * n] = rgb[c];
    }
  }
  return image;
}

std::vector<CTensor<float>> colorImages(std::initializer_list<const CTensor<float>*> fields,
                                        float scale, ColorCode code) {
  const float shared = scale > 0 ? scale : motionScale(fields);
  std::vector<CTensor<float>> images;
  for (const CTensor<float>* field : fields)
    images.push_back(field->size() > 0 ? colorImage(*field, shared, code) : CTensor<float>());
  return images;
}

}  // namespace trl::tools
