// One timed run of trell with its progress shown as the user asked (a bar, plain lines or the
// library's own lines), as the tools and the Python module run it, and the tools' check of
// the search radius against the image.
#pragma once

#include <string>

#include "containers/CTensor.h"
#include "driver/trell.h"

namespace trl::tools {

// What a tool shows while it computes: nothing; a progress bar on a terminal (plain lines
// elsewhere) on standard error; or the library's own progress and timing lines.
enum class FlowOutput { Quiet, Progress, Verbose };

// Throws std::invalid_argument with one line unless the search radius lies within 8 and the
// larger side of width x height (the default 80 is accepted at every size).
void checkSearchRadius(int searchRadius, int width, int height);

struct FlowPair {
  CTensor<float> forward, backward;  // backward empty unless options.backward
  double seconds = 0;                // wall-clock time of the trell call
  int threads = 0;                   // threads it ran on
};

// Runs trell with the options on the two images, showing what `output` says; the library's
// lines go to standard output only with FlowOutput::Verbose. `name` starts the progress lines.
FlowPair computeFlow(const CTensor<float>& image1, const CTensor<float>& image2,
                     const FlowOptions& options, FlowOutput output,
                     const std::string& name = "trell");

}  // namespace trl::tools
