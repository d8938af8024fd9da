// The method's options, one row each.
#include "driver/trell_option_table.h"

#include <cmath>
#include <limits>
#include <string>

namespace trl {
namespace {

using Kind = MethodOption::Kind;
// As `high` it means no upper bound: rangeText then words the range by its lower bound alone, and
// as inRange's `upper` it lets every finite value pass.
constexpr double kUnbounded = std::numeric_limits<double>::infinity();

// Whole numbers and the bounds of a range as they are written ("1000", "0.5").
std::string written(double value) {
  // std::to_string writes six decimals, so the zeros stripped next stop at the decimal point at
  // the latest: 1000 goes from "1000.000000" over "1000." to "1000", and 0.5 from "0.500000" to
  // "0.5". A bound finer than six decimals would be shown rounded.
  std::string text = std::to_string(value);
  text.erase(text.find_last_not_of('0') + 1);
  if (text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

// Each row must set the member pointer that belongs to its kind, since valueIn and setIn follow
// that pointer without a null check. The row count is part of the type, here and in the header: a
// row too many does not compile, while a row too few leaves an entry with null names, which
// methodOptionNamed would compare against. The designators have to keep the order in which
// MethodOption declares its fields.
const std::array<MethodOption, 15> kMethodOptions = {{
    {.keyword = "sigma",
     .flag = "--sigma",
     .kind = Kind::Number,
     .number = &FlowOptions::sigma,
     .low = 0,
     .high = kUnbounded,
     .help = "pre-smoothing of both images, pixels (0: none)"},
    {.keyword = "alpha",
     .flag = "--alpha",
     .kind = Kind::Number,
     .number = &FlowOptions::alpha,
     .low = 0,
     .high = kUnbounded,
     .help = "smoothness weight"},
    {.keyword = "beta",
     .flag = "--beta",
     .kind = Kind::Number,
     .number = &FlowOptions::beta,
     .low = 0,
     .high = kUnbounded,
     .help = "weight of the descriptor matches"},
    {.keyword = "gamma",
     .flag = "--gamma",
     .kind = Kind::Number,
     .number = &FlowOptions::gamma,
     .low = 0,
     .high = kUnbounded,
     .help = "weight of gradient constancy"},
    {.keyword = "eta",
     .flag = "--eta",
     .kind = Kind::Number,
     .number = &FlowOptions::eta,
     .low = 0,
     .high = 1,
     .open = true,
     .help = "scale factor between pyramid levels, strictly between 0 and 1"},
    {.keyword = "outer_iterations",
     .flag = "--outer",
     .kind = Kind::WholeNumber,
     .whole = &FlowOptions::outerIterations,
     .low = 1,
     .high = 1000,
     .help = "fixed-point iterations per pyramid level"},
    {.keyword = "inner_iterations",
     .flag = "--inner",
     .kind = Kind::WholeNumber,
     .whole = &FlowOptions::innerIterations,
     .low = 1,
     .high = 10000,
     .help = "linear-solver iterations per fixed-point iteration"},
    {.keyword = "search_radius",
     .flag = "--search-radius",
     .kind = Kind::WholeNumber,
     .whole = &FlowOptions::searchRadius,
     .low = 8,
     .high = 65535,
     .boundByImage = true,
     .presetValue = &FlowOptions::fitSearchRadius,
     .help = "descriptor matches are searched up to this many pixels away on each axis, 8 to "
             "the larger image side; raise it for motion above about 60 px. Beyond 80 the "
             "search runs coarse to fine beside the usual window: at 640x480 radius 320 takes "
             "about 1.6x the matching time of 80 and 1.3x the whole run on one core"},
    {.keyword = "refine",
     .flag = "--refine",
     .kind = Kind::Switch,
     .onOff = &FlowOptions::refine,
     .help = "refine the flow after the method, for real footage: weakly textured and slanted "
             "surfaces, motion boundaries along image edges; about 20 % more time"},
    {.keyword = "interpolate",
     .flag = "--interpolate",
     .kind = Kind::Switch,
     .onOff = &FlowOptions::interpolate,
     .help = "also interpolate each direction's descriptor matches edge-aware and keep per "
             "pixel whichever of that and the method's flow warps closer (--refine then "
             "starts from it): for large motion over whole surfaces"},
    {.keyword = "keypoints",
     .flag = "--keypoints",
     .kind = Kind::Switch,
     .onOff = &FlowOptions::keypoints,
     .help = "with --interpolate, vet the descriptor matches against scale- and "
             "rotation-invariant keypoint matches and interpolate both, so that a surface seen "
             "scaled or rotated gets its true motion; a few seconds of CPU at 640x480, needs a "
             "build with OpenCV's features2d"},
    {.keyword = "dense_matches",
     .flag = "--dense-matches",
     .kind = Kind::Switch,
     .onOff = &FlowOptions::denseMatches,
     .help = "with --interpolate, also interpolate the matches of a dense coarse-to-fine "
             "descriptor search, checked both ways: for weakly textured, noisy or blurred "
             "moving surfaces"},
    {.keyword = "prefer_interpolated",
     .flag = "--prefer-interpolated",
     .kind = Kind::Switch,
     .onOff = &FlowOptions::preferInterpolated,
     .help = "with --interpolate, keep the interpolated field per pixel unless the method's flow "
             "warps closer by a few grey levels (off: the method's flow unless the interpolated "
             "field warps closer): for weakly textured slanted surfaces"},
    {.keyword = "refine_side_by_side",
     .flag = "--refine-side-by-side",
     .kind = Kind::Switch,
     .onOff = &FlowOptions::refineSideBySide,
     .help = "with --refine, refine the two directions side by side, the default (off: one "
             "after the other, as the accurate preset does: the same flows at about half the "
             "refinement's peak memory, about 10 % more time)"},
    {.keyword = "refine_zeta",
     .flag = "--refine-zeta",
     .kind = Kind::Number,
     .number = &FlowOptions::refineZeta,
     .low = 0,
     .high = kUnbounded,
     .open = true,
     .help = "with --refine, the grey levels of image gradient below which a texture counts "
             "less in the refinement's data term; lower lets faint texture hold the flow"},
}};

// Picks the member by kind and widens it; a double holds each float and each 32-bit int exactly,
// so carry loses nothing on the way through.
double MethodOption::valueIn(const FlowOptions& o) const {
  switch (kind) {
    case Kind::Number:
      return double(o.*number);
    case Kind::WholeNumber:
      return double(o.*whole);
    case Kind::Switch:
      break;
  }
  return o.*onOff ? 1.0 : 0.0;
}

// Stores without a range check, so inRange has to be asked first.
void MethodOption::setIn(FlowOptions& o, double value) const {
  switch (kind) {
    case Kind::Number:
      o.*number = float(value);
      break;
    case Kind::WholeNumber:
      // The cast cuts off a fraction (2.9 would become 2), and inRange tests only the bounds, so
      // the caller has to make sure the number is whole.
      o.*whole = int(value);
      break;
    case Kind::Switch:
      o.*onOff = value != 0.0;
      break;
  }
  // Even a value equal to the preset's own counts as given: setting search_radius to 80 clears
  // fitSearchRadius as well.
  if (presetValue) o.*presetValue = false;
}

void MethodOption::carry(const FlowOptions& given, FlowOptions& o) const {
  setIn(o, valueIn(given));
  // Must follow setIn, which has just cleared the mark: a preset radius still to be fitted would
  // otherwise arrive in `o` as one the user had fixed.
  if (presetValue) o.*presetValue = given.*presetValue;
}

std::string MethodOption::offFlag() const {
  // Cuts the leading two dashes, so a flag has to start with them: "--refine-side-by-side" becomes
  // "--no-refine-side-by-side".
  return "--no-" + std::string(flag).substr(2);
}

// The tests run from the special to the general case. refine_zeta is open and unbounded and gives
// "> 0", eta is open with a finite bound, sigma is closed and unbounded and gives ">= 0", and
// search_radius ends as "8 to the larger image side".
std::string MethodOption::rangeText() const {
  if (kind == Kind::Switch) return "on or off";
  if (open && std::isinf(high)) return "> " + written(low);
  if (open) return "strictly between " + written(low) + " and " + written(high);
  if (std::isinf(high)) return ">= " + written(low);
  return written(low) + " to " +
         (boundByImage ? std::string("the larger image side") : written(high));
}

// The lower bound comes from the row, the upper one from the caller. Rounding to float first
// matters near open bounds: 0.99999999 for eta becomes 1.0f and is refused, although the double
// lies below 1.
bool MethodOption::inRange(double value, double upper) const {
  // A number is held in single precision: the value checked is the one the call would get.
  const double v = kind == Kind::Number ? double(float(value)) : value;
  // Needed for the unbounded rows, where infinity would pass `v <= upper`; NaN is refused here
  // too.
  if (!std::isfinite(v)) return false;
  if (open) return v > low && v < upper;
  return v >= low && v <= upper;
}

// Compares whole names, so "outer_iterations" and "--outer" find the same row, while an offFlag
// form such as "--no-refine" finds none and has to be matched by the caller. The pointer leads
// into the static table and must not be freed.
const MethodOption* methodOptionNamed(const std::string& name) {
  for (const MethodOption& option : kMethodOptions)
    if (name == option.keyword || name == option.flag) return &option;
  return nullptr;
}

}  // namespace trl
