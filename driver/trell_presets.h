// Named sets of trell's options, so that nobody has to know which options to combine:
// "method" is the method as specified, bit for bit, and the default; "accurate" is the most
// accurate combination measured on the realistic scene bank (bench/score_bank.py); "fast" the
// fastest combination measured within 10 % of the method's error there.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "driver/trell_options.h"

namespace trl {

inline constexpr std::array<std::string_view, 3> kPresetNames = {"method", "accurate", "fast"};

// The options of the preset `name`: every other member as FlowOptions{} has it. Throws
// std::invalid_argument naming the value and the presets for any other name.
FlowOptions presetOptions(std::string_view name);

// "method, accurate, fast": the names for help texts and messages.
std::string presetList();

// The search radius a call with these options uses on images of width x height
// (FlowOptions::fitSearchRadius applied).
int searchRadiusFor(const FlowOptions& options, int width, int height);

}  // namespace trl
