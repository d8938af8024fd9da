// Writes the forward flow of each stage of the accurate path on one image pair, for finding
// where its error comes from: the method's flow with the accurate preset's search radius
// (method.flo), the matches interpolated (the descriptor matches vetted against the keypoint
// matches and joined by them: chosen.txt, interpolated.flo), the per-pixel choice between the
// two (start.flo: the preset without its refinement) and the whole preset (accurate.flo), with
// each stage's time on standard output.
//
//   trell-accurate-stages IMAGE1 IMAGE2 OUTDIR [--set member=value,...]
//                       [--refine-set key=value,...] [--interpolate-file F]
//
// --refine-set runs the refinement after the preset's start with other settings (gamma, alpha,
// zeta, levels, warps) instead of the preset's whole call.
// --interpolate-file writes only the interpolation of the matches in F ("x1 y1 x2 y2 cost"
// lines) as OUTDIR/given.flo, for measuring a match set made elsewhere.
//
// --set changes FlowOptions members of the preset before the runs (the on/off members take 0
// or 1): searchRadius, interpolate, keypoints, denseMatches, preferInterpolated, refine, sigma,
// gamma, alpha, beta.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "driver/trell.h"
#include "driver/trell_densematches.h"
#include "driver/trell_matches.h"
#include "driver/trell_presets.h"
#include "driver/trell_smooth.h"
#include "interpolate/interpolate.h"
#include "io/flow_io.h"
#include "io/image_io.h"
#include "keypoints/keypoints_select.h"
#include "refine/refine.h"
#include "support/match_files.h"
#include "view/silence.h"

namespace {

using trl::matching::Correspondences;

bool setMember(trl::FlowOptions& o, const std::string& key, double value) {
  if (key == "searchRadius")
    o.searchRadius = int(value);
  else if (key == "interpolate")
    o.interpolate = value != 0;
  else if (key == "keypoints")
    o.keypoints = value != 0;
  else if (key == "denseMatches")
    o.denseMatches = value != 0;
  else if (key == "preferInterpolated")
    o.preferInterpolated = value != 0;
  else if (key == "refine")
    o.refine = value != 0;
  else if (key == "sigma")
    o.sigma = float(value);
  else if (key == "gamma")
    o.gamma = float(value);
  else if (key == "alpha")
    o.alpha = float(value);
  else if (key == "beta")
    o.beta = float(value);
  else
    return false;
  return true;
}

bool setRefinement(trl::refine::RefineSettings& s, const std::string& key, double value) {
  if (key == "gamma")
    s.gamma = float(value);
  else if (key == "alpha")
    s.alpha = float(value);
  else if (key == "zeta")
    s.zeta = float(value);
  else if (key == "levels")
    s.levels = int(value);
  else if (key == "warps")
    s.warps = int(value);
  else
    return false;
  return true;
}

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The flows of one call with these options; the forward one written as OUTDIR/NAME.flo.
std::pair<CTensor<float>, CTensor<float>> runStage(const CTensor<float>& image1,
                                                   const CTensor<float>& image2, trl::FlowOptions o,
                                                   const std::string& out, const char* name) {
  o.lines = nullptr;
  const auto t = std::chrono::steady_clock::now();
  CTensor<float> forward, backward;
  trell(image1, image2, forward, backward, o);
  std::printf("%s %.3f s\n", name, secondsSince(t));
  trl::tools::writeFlow(forward, out + "/" + name + ".flo");
  return {forward, backward};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: trell-accurate-stages IMAGE1 IMAGE2 OUTDIR [--set k=v,...]\n");
    return 2;
  }
  trl::FlowOptions accurate = trl::presetOptions("accurate");
  std::string given;
  // The preset's own refinement settings, which --refine-set changes.
  trl::refine::RefineSettings refineSettings;
  refineSettings.zeta = accurate.refineZeta;
  bool refineOnly = false, matchesOnly = false;
  for (int i = 4; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--set")
      bench::applySettings(
          argv[i + 1], [&](const std::string& k, double v) { return setMember(accurate, k, v); });
    else if (std::string(argv[i]) == "--interpolate-file")
      given = argv[i + 1];
    else if (std::string(argv[i]) == "--matches-only")
      matchesOnly = std::string(argv[i + 1]) == "1";
    else if (std::string(argv[i]) == "--refine-set") {
      bench::applySettings(argv[i + 1], [&](const std::string& k, double v) {
        return setRefinement(refineSettings, k, v);
      });
      refineOnly = true;
    }
  const CTensor<float> image1 = trl::tools::loadImage(argv[1]);
  const CTensor<float> image2 = trl::tools::loadImage(argv[2]);
  const std::string out = argv[3];
  std::filesystem::create_directories(out);
  const int radius = trl::searchRadiusFor(accurate, image1.xSize(), image1.ySize());

  if (!given.empty()) {
    CTensor<float> smooth1 = image1, smooth2 = image2;
    if (accurate.sigma > 0) trl::smoothPair(smooth1, smooth2, accurate.sigma);
    trl::tools::writeFlow(trl::interpolate::interpolateMatches(smooth1, bench::readMatches(given)),
                          out + "/given.flo");
    return 0;
  }
  auto t = std::chrono::steady_clock::now();
  // As the call does: the keypoints from the images as given, the rest from the images
  // pre-smoothed.
  CTensor<float> smooth1 = image1, smooth2 = image2;
  if (accurate.sigma > 0) trl::smoothPair(smooth1, smooth2, accurate.sigma);
  Correspondences descriptors;
  {
    const trl::tools::SilencedOutput quiet(true);
    descriptors = trl::detail::descriptorMatches(smooth1, smooth2, radius);
  }
  bench::writeMatches(descriptors, out + "/descriptors.txt");
  if (accurate.denseMatches) {
    const auto searchStart = std::chrono::steady_clock::now();
    const Correspondences dense =
        trl::detail::denseMatchesBothWays(smooth1, smooth2, radius).forward;
    std::printf("dense search %zu %.3f s\n", dense.size(), secondsSince(searchStart));
    bench::writeMatches(dense, out + "/dense.txt");
    descriptors.insert(descriptors.end(), dense.begin(), dense.end());
  }
  Correspondences chosen = descriptors;
  if (accurate.keypoints) {
    trl::keypoints::KeypointSettings keypointSettings;
    keypointSettings.searchRadius = radius;
    const Correspondences keypoints =
        trl::keypoints::keypointMatches(image1, image2, keypointSettings);
    bench::writeMatches(keypoints, out + "/keypoints.txt");
    chosen = trl::keypoints::selectMatches(smooth1, smooth2, keypoints, descriptors);
  }
  bench::writeMatches(chosen, out + "/chosen.txt");
  trl::tools::writeFlow(trl::interpolate::interpolateMatches(smooth1, chosen),
                        out + "/interpolated.flo");
  std::printf("interpolated %.3f s\n", secondsSince(t));
  if (matchesOnly) return 0;

  trl::FlowOptions method;
  method.searchRadius = radius;
  method.sigma = accurate.sigma;
  runStage(image1, image2, method, out, "method");
  trl::FlowOptions start = accurate;
  start.refine = false;
  auto [forward, backward] = runStage(image1, image2, start, out, "start");
  if (!refineOnly) {
    runStage(image1, image2, accurate, out, "accurate");
    return 0;
  }
  // The preset's refinement of the start with other settings, as the call runs it: on the
  // pre-smoothed images, checked against the other direction's start.
  t = std::chrono::steady_clock::now();
  trl::refine::refineFlow(smooth1, smooth2, forward, backward, refineSettings);
  std::printf("accurate %.3f s\n", secondsSince(t));
  trl::tools::writeFlow(forward, out + "/accurate.flo");
  return 0;
}
