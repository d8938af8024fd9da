#include "driver/trell_presets.h"

#include <algorithm>
#include <stdexcept>

#include "matching/HOGMatch_search.h"

namespace trl {
namespace {

// The wide search of the accurate preset reaches motion of about 300 px.
constexpr int kAccurateSearchRadius = 320;
// The refinement's data normalisation of the accurate preset (FlowOptions::refineZeta).
constexpr float kAccurateRefineZeta = 0.25f;

}  // namespace

FlowOptions presetOptions(std::string_view name) {
  FlowOptions o;
  if (name == "method") return o;
  if (name == "accurate") {
    o.searchRadius = kAccurateSearchRadius;
    o.fitSearchRadius = true;
    o.interpolate = true;
    o.keypoints = true;
    // On the scene bank (whole-image error, px): photometric 5.07 to 3.26, and 103.0 to 29.7
    // beyond 120 px (their fast objects are weakly textured, blurred and noisy, where the
    // exhaustive search accepts almost no match); long 11.41 to 9.01, layered 3.76 to 3.67,
    // slanted 1.29 to 1.26, viewpoint 2.21 to 2.20.
    o.denseMatches = true;
    o.preferInterpolated = true;
    o.refine = true;
    // Within 1.5 times the method's peak memory.
    o.refineSideBySide = false;
    // The faint texture of weakly textured surfaces holds the refined flow instead of the
    // smoothness flattening a slanted plane's motion towards the image borders. On the scene
    // bank (whole-image error, px, zeta 2 -> 0.25): slanted 1.49 -> 1.29, viewpoint 2.30 ->
    // 2.21, layered 3.79 -> 3.76, photometric 5.08 -> 5.07, long 11.52 -> 11.41, and no type
    // worse beyond 120 px. On the slanted pairs alone (keypoints matched anywhere) zeta 1 gave
    // 1.40, 0.5 1.33, 0.1 1.28; five warps per level beside 0.25 gave slanted 1.25 but
    // viewpoint 2.45.
    o.refineZeta = kAccurateRefineZeta;
    return o;
  }
  if (name == "fast") {
    // Four fixed-point iterations per level: on the scene bank within 3.3 % of the method's
    // whole-image error on every scene type (three: 14.5 % more on the photometric scenes).
    o.outerIterations = 4;
    return o;
  }
  throw std::invalid_argument("unknown preset '" + std::string(name) +
                              "' (presets: " + presetList() + ")");
}

std::string presetList() {
  std::string list;
  for (std::string_view name : kPresetNames) {
    if (!list.empty()) list += ", ";
    list += name;
  }
  return list;
}

int searchRadiusFor(const FlowOptions& o, int width, int height) {
  if (!o.fitSearchRadius) return o.searchRadius;
  return std::max(std::min(o.searchRadius, std::max(width, height)), trl::matching::kSearchRadius);
}

}  // namespace trl
