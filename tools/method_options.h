// The method's options that trell-flow and trell-track share: the parameters of trl::FlowOptions
// with the library's defaults shown in --help, their checks, the switches (--refine,
// --interpolate, --keypoints, ... each with its --no- form) and the presets that combine them
// (--preset).
#pragma once

#include <CLI/CLI.hpp>

#include "driver/trell_options.h"

namespace trl::tools {

// A weight of the method: a finite number >= 0. (CLI11's NonNegativeNumber lets NaN through to
// the library and answers "inf" with a range whose end is 1.8e308.)
CLI::Validator finiteNonNegative();

// A whole number from low to high: "expected a whole number from 1 to 1024, not abc".
CLI::Validator wholeNumber(long long low, long long high);

// The search radius's bounds known before the images are: at least 8, and no image side is
// longer than 65535 (the rest of the check, against the images' larger side, comes with them).
inline constexpr int kMinimumSearchRadius = 8;
inline constexpr int kMaxImageSideForRadius = 65535;

// --preset and every option of the method's table (driver/trell_option_table.h), parsed into
// `method`: every program and entry that computes flow takes all of them. Once the command line is
// parsed, `method` holds the preset's options with every one given on the command line in place of
// the preset's.
void addMethodOptions(CLI::App& app, FlowOptions& method);

// `method` := the options of `preset`, with those of `method` that were given to `app` in
// their place (backward, cancel and progress kept as they are).
void applyPreset(const CLI::App& app, const std::string& preset, FlowOptions& method);

// --threads, 1 to the runtime's limit.
void addThreadsOption(CLI::App& app, int& threads);

}  // namespace trl::tools
