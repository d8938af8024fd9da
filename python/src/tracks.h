// Point trajectories in the extension module: trell.track over frames (arrays,
// a folder, a pattern or a video), track files, occlusion masks.
#pragma once

#include <pybind11/pybind11.h>

namespace trl::python {

void defineTracks(pybind11::module_& m);

}  // namespace trl::python
