// trell-flow IMAGE1 IMAGE2: forward and backward flow between two images with
// trell, written as .flo files and, on request, as colour-coded PNG images.
#include <omp.h>

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "driver/trell.h"
#include "flow/COpticFlowPart.h"
#include "tools/flow_io.h"
#include "tools/image_io.h"
#include "tools/silence.h"

namespace {

using trl::tools::FileError;
using trl::tools::SilencedOutput;
namespace fs = std::filesystem;

// The matcher needs at least one descriptor grid point.
constexpr int kMinImageSide = 25;

struct Options {
  std::string image1, image2, forward, backward;
  bool color = false;
  float maxMotion = 0;  // 0: the largest motion of each field
  float sigma = 0.0f, alpha = 30.0f, beta = 300.0f, gamma = 5.0f, eta = 0.95f;
  int outer = 5, inner = 10;
  bool quiet = false;
  int threads = 0;  // 0: all cores
};

// "dir/frame1.png" -> "dir/frame1.<what>.flo"
std::string besideImage(const std::string& image, const std::string& what) {
  const fs::path p(image);
  return (p.parent_path() / (p.stem().string() + "." + what + ".flo")).string();
}

std::string colorName(const std::string& flowName) {
  return fs::path(flowName).replace_extension(".png").string();
}

bool sameFile(const std::string& a, const std::string& b) {
  std::error_code error;
  return fs::weakly_canonical(a, error) == fs::weakly_canonical(b, error);
}

// Length of the longest finite vector; 1 for a field without motion.
float largestMotion(const CTensor<float>& flow) {
  double largest = 0;
  for (int i = 0; i < flow.planeSize(); ++i) {
    const double length = std::hypot(double{flow[i]}, double{flow[i + flow.planeSize()]});
    if (std::isfinite(length) && length > largest) largest = length;
  }
  return largest > 0 ? static_cast<float>(largest) : 1.0f;
}

int run(const Options& o) {
  using trl::tools::checkOutputFile;
  CTensor<float> image1 = trl::tools::loadImage(o.image1);
  CTensor<float> image2 = trl::tools::loadImage(o.image2);
  const int w = image1.xSize(), h = image1.ySize();
  if (image2.xSize() != w || image2.ySize() != h)
    throw FileError(o.image1 + " is " + std::to_string(w) + "x" + std::to_string(h) + " but " +
                    o.image2 + " is " + std::to_string(image2.xSize()) + "x" +
                    std::to_string(image2.ySize()) + ": the images must have one size");
  if (w < kMinImageSide || h < kMinImageSide)
    throw FileError("images of " + std::to_string(w) + "x" + std::to_string(h) +
                    " are too small: at least " + std::to_string(kMinImageSide) + "x" +
                    std::to_string(kMinImageSide) + " pixels are needed");

  const std::string forwardName = o.forward.empty() ? besideImage(o.image1, "forward") : o.forward;
  const std::string backwardName =
      o.backward.empty() ? besideImage(o.image1, "backward") : o.backward;
  std::vector<std::string> outputs = {forwardName, backwardName};
  if (o.color) outputs.insert(outputs.end(), {colorName(forwardName), colorName(backwardName)});
  // Fail before the long computation, and never write over an input or write
  // two results into one file.
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    checkOutputFile(outputs[i]);
    for (const std::string& input : {o.image1, o.image2})
      if (sameFile(outputs[i], input))
        throw FileError(outputs[i] + ": output would overwrite the input image");
    for (std::size_t j = 0; j < i; ++j)
      if (sameFile(outputs[i], outputs[j]))
        throw FileError(outputs[i] + ": two outputs would be written to this one file");
  }

  if (o.threads > 0) omp_set_num_threads(o.threads);
  CTensor<float> forward, backward;
  {
    SilencedOutput silence(o.quiet);
    trell(image1, image2, forward, backward, o.sigma, o.alpha, o.beta, o.gamma, o.eta, o.outer,
          o.inner);
  }

  trl::tools::writeFlow(forward, forwardName);
  trl::tools::writeFlow(backward, backwardName);
  if (!o.quiet)
    std::printf("forward flow: %s\nbackward flow: %s\n", forwardName.c_str(), backwardName.c_str());
  if (o.color) {
    for (auto [flow, name] : {std::pair{&forward, colorName(forwardName)},
                              std::pair{&backward, colorName(backwardName)}}) {
      CTensor<float> image;
      COpticFlow::flowToImage(*flow, image, o.maxMotion > 0 ? o.maxMotion : largestMotion(*flow));
      trl::tools::writePng(image, name);
      if (!o.quiet) std::printf("colour image: %s\n", name.c_str());
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Computes the dense optical flow from IMAGE1 to IMAGE2 (forward) and from IMAGE2 to\n"
      "IMAGE1 (backward) and writes both as .flo files. Images: PNG, JPEG, PBM, PGM or PPM\n"
      "of one size, at least 25x25 pixels.",
      "trell-flow"};
  Options o;
  app.add_option("IMAGE1", o.image1, "first image")->required();
  app.add_option("IMAGE2", o.image2, "second image")->required();
  app.add_option("-o,--forward", o.forward,
                 "forward flow file (default: IMAGE1's name with .forward.flo, beside it)");
  app.add_option("--backward", o.backward,
                 "backward flow file (default: IMAGE1's name with .backward.flo, beside it)");
  app.add_flag("--color", o.color,
               "also write the colour coding of each flow as PNG, named after its .flo file");
  app.add_option("--max-motion", o.maxMotion,
                 "motion in pixels that sets the colour scale (default: the largest motion of "
                 "each field)")
      ->check(CLI::PositiveNumber);
  app.add_option("--sigma", o.sigma, "pre-smoothing of both images, pixels (0: none)")
      ->capture_default_str();
  app.add_option("--alpha", o.alpha, "smoothness weight")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_option("--beta", o.beta, "weight of the descriptor matches")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_option("--gamma", o.gamma, "weight of gradient constancy")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_option("--eta", o.eta, "scale factor between pyramid levels, between 0 and 1")
      ->check(CLI::Range(0.01f, 0.99f))
      ->capture_default_str();
  app.add_option("--outer", o.outer, "fixed-point iterations per pyramid level")
      ->check(CLI::Range(1, 1000))
      ->capture_default_str();
  app.add_option("--inner", o.inner, "linear-solver iterations per fixed-point iteration")
      ->check(CLI::Range(1, 10000))
      ->capture_default_str();
  app.add_flag("-q,--quiet", o.quiet, "print nothing but errors (no progress lines)");
  app.add_option("--threads", o.threads, "cores to use (default: all)")->check(CLI::PositiveNumber);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  try {
    return run(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "trell-flow: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "trell-flow: unexpected error\n");
  }
  return 1;
}
