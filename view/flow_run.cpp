#include "view/flow_run.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "device/parallel.h"
#include "driver/trell_options.h"
#include "flow/COpticFlowPart.h"
#include "io/image_io.h"
#include "matching/HOGMatch_wide.h"
#include "scene/scene.h"
#include "view/progress.h"
#include "view/silence.h"

namespace trl::tools {
namespace {

// Whether two names reach one file, existing or not: "f.flo", "./f.flo" and
// a link to it are the same.
bool sameFile(const std::string& a, const std::string& b) {
  namespace fs = std::filesystem;
  std::error_code error;
  const auto resolved = [&](const std::string& name) {
    return fs::weakly_canonical(fs::absolute(name, error), error).lexically_normal();
  };
  return resolved(a) == resolved(b);
}

}  // namespace

FlowPair computeFlow(const CTensor<float>& image1, const CTensor<float>& image2,
                     const FlowOptions& options, FlowOutput output, const std::string& name) {
  FlowPair result;
  result.threads = trl::device::threadCount();
  FlowOptions o = options;
  ProgressDisplay display(stderr, ::isatty(STDERR_FILENO) == 1, name, o.backward ? 2 : 1, o.eta,
                          o.refine);
  if (output == FlowOutput::Progress) o.progress = [&](const FlowProgress& p) { display(p); };
  SilencedOutput silence(output != FlowOutput::Verbose);
  const auto start = std::chrono::steady_clock::now();
  try {
    trell(image1, image2, result.forward, result.backward, o);
  } catch (...) {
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

void checkOutputs(const std::vector<std::string>& outputs, const std::vector<std::string>& inputs) {
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    for (const std::string& input : inputs)
      if (sameFile(outputs[i], input))
        throw FileError(outputs[i] + ": output would overwrite the input image");
    for (std::size_t j = 0; j < i; ++j)
      if (sameFile(outputs[i], outputs[j]))
        throw FileError(outputs[i] + ": two outputs would be written to this one file");
    checkOutputFile(outputs[i]);
  }
}

}  // namespace trl::tools
