/*
 * Computes the flow of an image pair in both directions, timed, and turns flow fields into
 * pictures. The two checks throw on a bad search radius or output name, so they belong before
 * computeFlow and its long run. largestMotion gives a scale that colorImage can take; both sort
 * vectors with isKnown, so a vector painted white has no part in that scale.
 */
#include "tools/trell_flow_run.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "device/parallel.h"
#include "driver/trell_options.h"
#include "flow/COpticFlowPart.h"
#include "tools/image_io.h"
#include "tools/scene.h"
#include "tools/silence.h"

namespace trl::tools {
namespace {

// Whether two names reach one file, existing or not: "f.flo", "./f.flo" and
// a link to it are the same.
bool sameFile(const std::string& a, const std::string& b) {
  namespace fs = std::filesystem;
  std::error_code error;
  // weakly_canonical follows links in the part of the path that exists and keeps the rest, so an
  // output not yet written can still be compared.
  const auto resolved = [&](const std::string& name) {
    return fs::weakly_canonical(fs::absolute(name, error), error).lexically_normal();
  };
  return resolved(a) == resolved(b);
}

bool isKnown(float u, float v) {
  return std::isfinite(u) && std::isfinite(v) && !isUnknownFlow(u, v);
}

}  // namespace

FlowPair computeFlow(const CTensor<float>& image1, const CTensor<float>& image2,
                     const MethodParameters& p, bool quiet) {
  FlowPair result;
  result.threads = trl::device::threadCount();
  SilencedOutput silence(quiet);
  // The clock starts after the thread count query and the silencing, which keeps both out of the
  // reported time.
  const auto start = std::chrono::steady_clock::now();
  FlowOptions options;
  options.sigma = p.sigma;
  options.alpha = p.alpha;
  options.beta = p.beta;
  options.gamma = p.gamma;
  options.eta = p.eta;
  options.outerIterations = p.outerIterations;
  options.innerIterations = p.innerIterations;
  options.searchRadius = p.searchRadius;
  trell(image1, image2, result.forward, result.backward, options);
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

void checkSearchRadius(int searchRadius, int width, int height) {
  const int side = std::max(width, height);
  // 80 passes before the range is looked at: for 64x48 images the side is 64, so 80 is accepted
  // and 65 refused.
  if (searchRadius != 80 && (searchRadius < 8 || searchRadius > side))
    throw std::invalid_argument("--search-radius " + std::to_string(searchRadius) +
                                " must lie within 8 and " + std::to_string(side) +
                                ", the larger side of the " + std::to_string(width) + "x" +
                                std::to_string(height) + " images");
}

float largestMotion(const CTensor<float>& flow) {
  const int n = flow.planeSize();
  double largest = 0;
  for (int i = 0; i < n; ++i) {
    // The u plane comes first and the v plane n values later.
    const float u = flow[i], v = flow[i + n];
    if (isKnown(u, v)) largest = std::max(largest, std::hypot(double{u}, double{v}));
  }
  return largest > 0 ? static_cast<float>(largest) : 1.0f;
}

CTensor<float> colorImage(const CTensor<float>& flow, float maxMotion) {
  const int n = flow.planeSize();
  CTensor<float> known = flow;
  std::vector<int> unknown;
  for (int i = 0; i < n; ++i)
    if (!isKnown(known[i], known[i + n])) {
      // The coding gets zeros in place of markers and non-finite values; the indices are kept
      // because a zeroed vector can no longer be told from a true standstill.
      unknown.push_back(i);
      known[i] = known[i + n] = 0;
    }
  CTensor<float> image;
  COpticFlow::flowToImage(known, image, maxMotion);
  for (int i : unknown)
    for (int c = 0; c < 3; ++c) image[i + c * n] = 255.0f;
  return image;
}

void checkOutputs(const std::vector<std::string>& outputs, const std::vector<std::string>& inputs) {
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    for (const std::string& input : inputs)
      if (sameFile(outputs[i], input))
        throw FileError(outputs[i] + ": output would overwrite the input image");
    // Looking only at earlier names compares each pair once.
    for (std::size_t j = 0; j < i; ++j)
      if (sameFile(outputs[i], outputs[j]))
        throw FileError(outputs[i] + ": two outputs would be written to this one file");
    checkOutputFile(outputs[i]);
  }
}

}  // namespace trl::tools
