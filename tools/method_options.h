// The method's options that trell-flow and trell-track share: the parameters of trl::FlowOptions
// with the library's defaults shown in --help, their checks, --refine, --interpolate and the
// presets that combine them (--preset).
#pragma once

#include <CLI/CLI.hpp>

#include "driver/trell_options.h"

namespace trl::tools {

// A weight of the method: a finite number >= 0. (CLI11's NonNegativeNumber lets NaN through to
// the library and answers "inf" with a range whose end is 1.8e308.)
CLI::Validator finiteNonNegative();

// --preset, --sigma, --alpha, --beta, --gamma, --eta, --outer, --inner, --refine and
// --interpolate, parsed into `method`: once the command line is parsed, `method` holds the
// preset's options with every one given on the command line (these, and the tool's own
// --search-radius) in place of the preset's.
void addMethodOptions(CLI::App& app, FlowOptions& method);

// `method` := the options of `preset`, with those of `method` that were given to `app` in
// their place (backward, cancel and progress kept as they are).
void applyPreset(const CLI::App& app, const std::string& preset, FlowOptions& method);

}  // namespace trl::tools
