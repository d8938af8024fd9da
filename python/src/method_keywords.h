// The method's options of trell.flow and trell.track, from the library's one table of them
// (driver/trell_option_table.h): the table itself for the Python layer, which builds the
// keywords, their docstrings and trell-batch's options from it, a preset's options under their
// keywords, and the options of one call checked as the table says.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "driver/trell_options.h"

namespace trl::python {

// The table: one dict per option with keyword, flag, kind ("number", "whole" or "switch"),
// low, high, open, bound_by_image, range (in words) and help.
pybind11::list methodOptionTable();

// The options of the preset `name` under their keywords, with fit_search_radius; an unknown
// name is a ValueError naming the presets.
pybind11::dict presetKeywords(const std::string& name);

// The preset's options with each keyword of `given` (the table's keywords; None for not given)
// in place of the preset's, each checked as the table says: ValueError naming the keyword, its
// range and the value. An upper bound set by the image is checked by checkImageBounds.
FlowOptions methodOptions(const std::string& preset, const pybind11::dict& given);

// The options whose upper bound is the larger image side, against images of width x height,
// where the value was given (a preset's own is fitted by the library).
void checkImageBounds(const FlowOptions& options, int width, int height);

}  // namespace trl::python
