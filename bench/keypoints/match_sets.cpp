// Writes the sparse match sets of one image pair for measurement: trell's descriptor
// matches (the wide search of a given radius), the invariant keypoint matches, and the set
// chosen from both, each as a text file of "x1 y1 x2 y2 cost" lines and as the dense flow
// trell's edge-aware interpolator makes of it (NAME_dense.flo), with each stage's time on
// standard output.
//
//   trell-match-sets IMAGE1 IMAGE2 OUTDIR [--radius N] [--set key=value,...]
//                    [--only keypoints]
//
// --only keypoints computes the keypoint matches alone (for timing the stage) and writes
// nothing.
// --set changes the selection settings (ratio, mutual, neighbours, tolpx, tolshare,
// contrast, maxkeypoints (per megapixel), kpradius (the keypoints' search radius), support,
// minsupport, supportradius, agreepx, agreeshare, planes, planemargin, planeinliers, outofview,
// otherside, patch).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "driver/trell_matches.h"
#include "interpolate/interpolate.h"
#include "io/flow_io.h"
#include "io/image_io.h"
#include "keypoints/keypoints_select.h"
#include "support/match_files.h"
#include "view/silence.h"

namespace {

using trl::matching::Correspondences;

void apply(trl::keypoints::SelectionSettings& s, const std::string& list) {
  bench::applySettings(list, [&](const std::string& key, double value) {
    if (key == "ratio")
      s.keypoints.ratio = float(value);
    else if (key == "mutual")
      s.keypoints.mutualCheck = value != 0;
    else if (key == "neighbours")
      s.keypoints.neighbours = int(value);
    else if (key == "tolpx")
      s.keypoints.tolerancePx = float(value);
    else if (key == "tolshare")
      s.keypoints.toleranceShare = float(value);
    else if (key == "contrast")
      s.keypoints.contrastThreshold = float(value);
    else if (key == "maxkeypoints")
      s.keypoints.maxKeypointsPerMegapixel = int(value);
    else if (key == "kpradius")
      s.keypoints.searchRadius = int(value);
    else if (key == "support")
      s.support = int(value);
    else if (key == "minsupport")
      s.minSupport = int(value);
    else if (key == "supportradius")
      s.supportRadius = float(value);
    else if (key == "agreepx")
      s.agreePx = float(value);
    else if (key == "agreeshare")
      s.agreeShare = float(value);
    else if (key == "outofview")
      s.outOfViewLoses = value != 0;
    else if (key == "otherside")
      s.otherSide = value != 0;
    else if (key == "planes")
      s.planes.maxPlanes = int(value);
    else if (key == "planemargin")
      s.planeMargin = float(value);
    else if (key == "planeinliers")
      s.planes.minInliers = int(value);
    else if (key == "patch")
      s.patchRadius = int(value);
    else
      return false;
    return true;
  });
}

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: trell-match-sets IMAGE1 IMAGE2 OUTDIR [--radius N] [--set k=v,...]\n");
    return 2;
  }
  int radius = 320;
  bool keypointsOnly = false;
  trl::keypoints::SelectionSettings settings;
  for (int i = 4; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--only")
      keypointsOnly = std::string(argv[i + 1]) == "keypoints";
    else if (key == "--radius")
      radius = std::atoi(argv[i + 1]);
    else if (key == "--set")
      apply(settings, argv[i + 1]);
  }
  const CTensor<float> image1 = trl::tools::loadImage(argv[1]);
  const CTensor<float> image2 = trl::tools::loadImage(argv[2]);
  const std::string out = argv[3];
  std::filesystem::create_directories(out);

  auto t = std::chrono::steady_clock::now();
  if (keypointsOnly) {
    const Correspondences keypoints =
        trl::keypoints::keypointMatches(image1, image2, settings.keypoints);
    std::printf("keypoints %zu %.3f s\n", keypoints.size(), secondsSince(t));
    return 0;
  }
  Correspondences descriptors;
  {
    const trl::tools::SilencedOutput quiet(true);
    descriptors = trl::detail::descriptorMatches(image1, image2, radius);
  }
  std::printf("descriptors %zu %.3f s\n", descriptors.size(), secondsSince(t));
  t = std::chrono::steady_clock::now();
  const Correspondences keypoints =
      trl::keypoints::keypointMatches(image1, image2, settings.keypoints);
  std::printf("keypoints %zu %.3f s\n", keypoints.size(), secondsSince(t));
  t = std::chrono::steady_clock::now();
  const Correspondences chosen =
      trl::keypoints::selectMatches(image1, image2, keypoints, descriptors, settings);
  std::printf("chosen %zu %.3f s\n", chosen.size(), secondsSince(t));
  const std::pair<const char*, const Correspondences*> sets[] = {
      {"descriptors", &descriptors}, {"keypoints", &keypoints}, {"chosen", &chosen}};
  for (const auto& [name, matches] : sets) {
    bench::writeMatches(*matches, out + "/" + name + ".txt");
    t = std::chrono::steady_clock::now();
    const CTensor<float> flow = trl::interpolate::interpolateMatches(image1, *matches);
    std::printf("%s-interpolation %zu %.3f s\n", name, matches->size(), secondsSince(t));
    trl::tools::writeFlow(flow, out + "/" + name + "_dense.flo");
  }
  return 0;
}
