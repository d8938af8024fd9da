/*
 * Runs trell on an image pair with the progress display or text output that the caller chose, and
 * returns both flows with the thread count and elapsed seconds.
 */
#include "view/flow_run.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>

#include "device/parallel.h"
#include "driver/trell_options.h"
#include "flow/COpticFlowPart.h"
#include "matching/HOGMatch_wide.h"
#include "view/progress.h"

namespace trl::tools {

FlowPair computeFlow(const CTensor<float>& image1, const CTensor<float>& image2,
                     const FlowOptions& options, FlowOutput output, const std::string& name) {
  FlowPair result;
  result.threads = trl::device::threadCount();
  // A copy, so the changes to progress and lines below do not reach the caller's options.
  FlowOptions o = options;
  ProgressDisplay display(stderr, ::isatty(STDERR_FILENO) == 1, name, o.backward ? 2 : 1, o.eta,
                          o.refine);
  // The callback refers to display, which therefore has to outlive the trell call.
  if (output == FlowOutput::Progress) o.progress = [&](const FlowProgress& p) { display(p); };
  if (output != FlowOutput::Verbose) o.lines = nullptr;
  const auto start = std::chrono::steady_clock::now();
  try {
    trell(image1, image2, result.forward, result.backward, o);
  } catch (...) {
    // The display is finished on the failure path too, before the exception goes on to the caller.
    display.finish();
    throw;
  }
  display.finish();
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

void checkSearchRadius(int searchRadius, int width, int height) {
  trl::matching::checkSearchRadius("--search-radius", searchRadius, width, height);
}
}  // namespace trl::tools
