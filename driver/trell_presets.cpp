#include "driver/trell_presets.h"

#include <algorithm>
#include <stdexcept>

#include "matching/HOGMatch_search.h"

namespace trl {
namespace {

// The wide search of the accurate preset reaches motion of about 300 px.
constexpr int kAccurateSearchRadius = 320;

}  // namespace

FlowOptions presetOptions(std::string_view name) {
  FlowOptions o;
  if (name == "method") return o;
  if (name == "accurate") {
    o.searchRadius = kAccurateSearchRadius;
    o.fitSearchRadius = true;
    o.interpolate = true;
    o.keypoints = true;
    o.preferInterpolated = true;
    o.refine = true;
    // Within 1.5 times the method's peak memory.
    o.refineSideBySide = false;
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
