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

namespace fs = std::filesystem;

// The name a file or folder is reached by, existing or not, links followed, without a
// trailing separator.
fs::path resolvedName(const std::string& name) {
  std::error_code error;
  fs::path path = fs::weakly_canonical(fs::absolute(name, error), error).lexically_normal();
  if (!path.has_filename() && path.has_parent_path()) path = path.parent_path();
  return path;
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

bool samePlace(const std::string& a, const std::string& b) {
  std::error_code error;
  return fs::equivalent(a, b, error) || resolvedName(a) == resolvedName(b);
}

void checkOutputs(const std::vector<std::string>& outputs, const std::vector<std::string>& inputs,
                  const std::string& inputKind) {
  std::vector<fs::path> resolvedInputs;
  for (const std::string& input : inputs) resolvedInputs.push_back(resolvedName(input));
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const fs::path output = resolvedName(outputs[i]);
    std::error_code error;
    for (std::size_t k = 0; k < inputs.size(); ++k)
      if (output == resolvedInputs[k] || fs::equivalent(outputs[i], inputs[k], error))
        throw FileError(outputs[i] + ": output would overwrite the input " + inputKind);
    for (std::size_t j = 0; j < i; ++j)
      if (samePlace(outputs[i], outputs[j]))
        throw FileError(outputs[i] + ": two outputs would be written to this one file");
    checkOutputFile(outputs[i]);
  }
}

}  // namespace trl::tools
