// The method's options that trell-flow and trell-track share: the parameters of trl::FlowOptions
// with the library's defaults shown in --help, their checks, and --refine.
#pragma once

#include <CLI/CLI.hpp>

#include "driver/trell_options.h"

namespace trl::tools {

// A weight of the method: a finite number >= 0. (CLI11's NonNegativeNumber lets NaN through to
// the library and answers "inf" with a range whose end is 1.8e308.)
CLI::Validator finiteNonNegative();

// --sigma, --alpha, --beta, --gamma, --eta, --outer, --inner and --refine, parsed into `method`.
void addMethodOptions(CLI::App& app, FlowOptions& method);

}  // namespace trl::tools
