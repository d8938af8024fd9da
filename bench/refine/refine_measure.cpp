// Measures the refinement stage on synthetic scenes with a known flow: the method's flow, then
// the refinement with every improvement, and with each improvement left out on its own, as
// mean endpoint errors over all known pixels and over the band within 3 pixels of a motion
// boundary, with the refinement's time per direction.
//
//   trell-refine-measure [--scene objects|plane] [--size WxH] [--seed N] [--cache DIR]
//                        [--set key=value,...] [--variants all,plain,...] [--dump DIR]
//
// --cache keeps the method's flows of a scene between runs (the refinement alone is what is
// tuned); --set changes refinement settings for every variant (warps, fp, cg, alpha, gamma,
// zeta, kappa, floor, radius, sspatial, scolour, occluded).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "device/parallel.h"
#include "driver/trell.h"
#include "io/flow_io.h"
#include "refine/refine.h"
#include "scene/scene.h"
#include "view/flow_eval.h"

namespace {

using trl::refine::RefineSettings;

// The defaults describe a complete run, so the program works without options. The variant
// median-only is also accepted but is not in the default list.
struct Arguments {
  std::string scene = "objects";
  int width = 640, height = 480;
  std::uint64_t seed = 1;
  std::string cache;
  std::string set;
  std::string variants = "method,all,no-normalise,no-adapt,no-median,one-level,none";
  std::string dump;
  double floorMotion = 40,
         floorContrast =
             0.2;  // the plane scene's  // folder for the truth and each variant's flow (.flo)
};

// Options come in pairs of name and value. When one is given twice the later value wins, because
// each assignment simply overwrites the field.
Arguments parse(int argc, char** argv) {
  Arguments a;
  // The step of two keeps i on an option name. In "--seed 7 --set warps=3,cg=20" the names are at
  // 1 and 3, and the whole settings list is a single value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--scene")
      a.scene = value;
    else if (key == "--size")
      std::sscanf(value.c_str(), "%dx%d", &a.width, &a.height);
    else if (key == "--seed")
      a.seed = std::strtoull(value.c_str(), nullptr, 10);
    else if (key == "--cache")
      a.cache = value;
    else if (key == "--set")
      a.set = value;
    else if (key == "--variants")
      a.variants = value;
    else if (key == "--dump")
      a.dump = value;
    else if (key == "--floor-motion")
      a.floorMotion = std::atof(value.c_str());
    else if (key == "--floor-contrast")
      a.floorContrast = std::atof(value.c_str());
    else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      std::exit(2);
    }
  }
  return a;
}

// Empty parts are dropped, so "all,,none" gives two parts and an empty text gives none. That is
// why apply does nothing when --set was not given.
std::vector<std::string> split(const std::string& text, char by) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, by);)
    if (!part.empty()) parts.push_back(part);
  return parts;
}

// The maps hold pointers into s, so writing through them changes the caller's settings directly.
// They are rebuilt on each call because the addresses belong to that particular s.
void apply(RefineSettings& s, const std::string& assignments) {
  const std::map<std::string, float*> floats = {{"alpha", &s.alpha},
                                                {"gamma", &s.gamma},
                                                {"zeta", &s.zeta},
                                                {"kappa", &s.kappa},
                                                {"floor", &s.minSmoothness},
                                                {"sspatial", &s.medianSpatialSigma},
                                                {"scolour", &s.medianColourSigma},
                                                {"occluded", &s.occludedWeight}};
  const std::map<std::string, int*> ints = {{"warps", &s.warps},
                                            {"levels", &s.levels},
                                            {"fp", &s.fixedPointIterations},
                                            {"cg", &s.solverIterations},
                                            {"radius", &s.medianRadius}};
  const std::map<std::string, bool*> flags = {{"normalise", &s.normaliseData},
                                              {"adapt", &s.adaptSmoothness},
                                              {"median", &s.weightedMedian}};
  for (const std::string& item : split(assignments, ',')) {
    const auto eq = item.find('=');
    const std::string key = item.substr(0, eq);
    // For "warps=3" the '=' is at index 5, so the key is "warps" and the text after it parses to
    // 3. Every value is read as a double first; the map that holds the key then decides the
    // conversion: integers drop the fraction and flags become true for anything but zero.
    const double value = std::atof(item.substr(eq + 1).c_str());
    if (floats.count(key))
      *floats.at(key) = float(value);
    else if (ints.count(key))
      *ints.at(key) = int(value);
    else if (flags.count(key))
      *flags.at(key) = value != 0;
    else {
      std::fprintf(stderr, "unknown setting %s\n", key.c_str());
      std::exit(2);
    }
  }
}

// This shares its name with the library function, which is therefore called with its full
// qualification. Fields not named in the initialisers keep the defaults of the library's options.
trl::tools::Scene makeScene(const Arguments& a) {
  if (a.scene == "objects")
    return trl::tools::makeScene({.width = a.width, .height = a.height, .seed = a.seed});
  // Only this scene receives the floor motion and contrast; the objects scene ignores both
  // options.
  if (a.scene == "plane")
    return trl::tools::makePlaneScene({.width = a.width,
                                       .height = a.height,
                                       .seed = a.seed,
                                       .floorMotion = a.floorMotion,
                                       .floorContrast = a.floorContrast});
  std::fprintf(stderr, "unknown scene %s\n", a.scene.c_str());
  // std::exit does not return, so this path needs no return value.
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  const Arguments a = parse(argc, argv);
  // The scene is built even when the flows come from the cache, since the refinement needs its
  // images and the evaluation its true flow.
  const trl::tools::Scene scene = makeScene(a);
  CTensor<float> forward, backward;
  // The plane scene's name carries its floor motion and contrast (percent).
  const std::string sceneName = a.scene == "plane"
                                    ? "plane" + std::to_string(int(a.floorMotion)) + "c" +
                                          std::to_string(int(100 * a.floorContrast + 0.5))
                                    : a.scene;
  // The stem holds what identifies a scene, so different sizes or seeds do not share files. With
  // --cache c and the other defaults it is "c/objects-640x480-1"; for the plane scene the name
  // part becomes "plane40c20". An empty stem means no caching.
  const std::string stem = a.cache.empty()
                               ? std::string()
                               : a.cache + "/" + sceneName + "-" + std::to_string(a.width) + "x" +
                                     std::to_string(a.height) + "-" + std::to_string(a.seed);
  // The backward file is written last, so finding it implies that writing the forward one came
  // before. Testing the stem first avoids looking for a bare "-backward.flo" in the working
  // directory.
  if (!stem.empty() && std::filesystem::exists(stem + "-backward.flo")) {
    forward = trl::tools::readFlow(stem + "-forward.flo");
    backward = trl::tools::readFlow(stem + "-backward.flo");
  } else {
    trl::FlowOptions method;
    trell(scene.image1, scene.image2, forward, backward, method);
    if (!stem.empty()) {
      std::filesystem::create_directories(a.cache);
      trl::tools::writeFlow(forward, stem + "-forward.flo");
      trl::tools::writeFlow(backward, stem + "-backward.flo");
    }
  }
  // The band comes from the true flow, not from a variant's result, so every row is scored on the
  // same pixels.
  const CTensor<float> band = trl::tools::motionBoundaryBand(scene.flow);
  std::printf("%s scene %dx%d seed %llu, %d threads\n", a.scene.c_str(), a.width, a.height,
              static_cast<unsigned long long>(a.seed), trl::device::threadCount());
  // The column widths match those of the row format below; change both together.
  std::printf("%-14s %10s %10s %8s %8s\n", "variant", "EPE all", "EPE band", ">3px %", "s/dir");
  for (const std::string& variant : split(a.variants, ',')) {
    // Each variant is initialised from the method's forward flow. "method" leaves it as it is, so
    // its row shows the errors before refinement and a time of 0.000.
    CTensor<float> flow = forward;
    double seconds = 0;
    if (variant != "method") {
      RefineSettings s;
      // The --set values go in before the variant's own change, so the variant wins: with "--set
      // levels=3", one-level still runs with levels at 1.
      apply(s, a.set);
      if (variant == "no-normalise")
        s.normaliseData = false;
      else if (variant == "no-adapt")
        s.adaptSmoothness = false;
      else if (variant == "no-median")
        s.weightedMedian = false;
      else if (variant == "none")
        s.normaliseData = s.adaptSmoothness = s.weightedMedian = false;
      else if (variant == "one-level")
        s.levels = 1;
      else if (variant == "median-only")
        s.warps = 0;
      else if (variant != "all") {
        // Names are checked only when their turn comes, so the rows of earlier variants have
        // already been printed.
        std::fprintf(stderr, "unknown variant %s\n", variant.c_str());
        return 2;
      }
      // The clock covers refineFlow alone, and only the forward flow is refined, which makes this
      // the time for one direction.
      const auto start = std::chrono::steady_clock::now();
      trl::refine::refineFlow(scene.image1, scene.image2, flow, backward, s);
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    if (!a.dump.empty()) {
      std::filesystem::create_directories(a.dump);
      trl::tools::writeFlow(flow, a.dump + "/" + variant + ".flo");
      trl::tools::writeFlow(scene.flow, a.dump + "/truth.flo");
    }
    const trl::tools::FlowErrors all = trl::tools::evaluateFlow(flow, scene.flow);
    const trl::tools::FlowErrors near = trl::tools::evaluateFlow(flow, scene.flow, &band);
    // above3 is scaled by 100 for the percent column, so 0.0525 prints as 5.25.
    std::printf("%-14s %10.4f %10.4f %8.2f %8.3f\n", variant.c_str(), all.endpointError,
                near.endpointError, 100 * all.above3, seconds);
  }
  return 0;
}
