// Colour images of flow fields for the tools and the Python module: the
// benchmark colour wheel (white at rest) or the library's own coding (black at
// rest), white for unknown vectors in both, and a colour scale that a few wrong
// vectors cannot set.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "containers/CTensor.h"

namespace trl::tools {

enum class ColorCode {
  Wheel,  // the optical-flow benchmarks' colour wheel: white at rest, the hue gives the
          // direction, the saturation the length, full at the scale, darker beyond it
  Trell,  // the library's COpticFlow::flowToImage: black at rest, the brightness gives the
          // length, full at 2 sqrt(2) times the scale
};

// "wheel" or "trell"; nothing for any other name.
std::optional<ColorCode> colorCodeNamed(const std::string& name);

// The share of known vectors whose length the default scale reaches: the longest 1 % of the
// vectors (a wrong match, a few outliers) cannot darken the rest of the image.
inline constexpr double kScalePercentile = 0.99;

// The default colour scale of one or more fields together: the 99th percentile (nearest rank)
// of the lengths of their known, finite vectors, so the largest for fields of up to 100 known
// vectors. 1 where that is 0 or there is no known vector.
float motionScale(std::initializer_list<const CTensor<float>*> fields);

// The colour image (width x height x 3, whole numbers 0..255) of a flow field, with `scale`
// as described for each code. Unknown vectors (a component beyond +-1e9) and non-finite
// ones are white.
CTensor<float> colorImage(const CTensor<float>& flow, float scale,
                          ColorCode code = ColorCode::Wheel);

// The colour images of several fields of one run at one scale, so that they compare: scale
// when > 0, else motionScale of all the fields together. Empty fields give empty images.
std::vector<CTensor<float>> colorImages(std::initializer_list<const CTensor<float>*> fields,
                                        float scale, ColorCode code);

}  // namespace trl::tools
