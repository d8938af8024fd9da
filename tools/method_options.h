// The method's options that trell-flow and trell-track share: the parameters of trl::FlowOptions
// with the library's defaults shown in --help, their checks, and --refine.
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

// --sigma, --alpha, --beta, --gamma, --eta, --outer, --inner, --search-radius and --refine,
// parsed into `method`: every program and entry that computes flow takes all of them.
void addMethodOptions(CLI::App& app, FlowOptions& method);

// --threads, 1 to the runtime's limit.
void addThreadsOption(CLI::App& app, int& threads);

}  // namespace trl::tools
