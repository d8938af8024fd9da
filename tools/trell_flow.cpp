// trell-flow IMAGE1 IMAGE2: forward and backward flow between two images with
// trell, written as .flo files and, on request, as colour-coded PNG images;
// trell-flow --demo [DIR]: the same on a synthetic scene with a known flow.

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "device/backend.h"
#include "device/errors.h"
#include "device/parallel.h"
#include "driver/trell_presets.h"
#include "io/flow_io.h"
#include "io/image_io.h"
#include "scene/scene.h"
#include "tools/cli.h"
#include "tools/interrupt.h"
#include "tools/method_options.h"
#include "tools/trell_flow_demo.h"
#include "track/sequence.h"
#include "view/flow_color.h"
#include "view/flow_run.h"
#include "view/track_draw.h"

namespace {

using trl::tools::FileError;
namespace fs = std::filesystem;

// Demo images larger than this on a side need more memory than is sensible
// for a demonstration.
constexpr int kMaxDemoSide = 8192;

// What the command line sets, for both modes. The parser writes straight into these fields, and
// main completes the ones that depend on several options (backward, output, colorCode, demo, the
// cancel pointer) after parsing.
struct Options {
  std::string image1, image2, forward, backward;
  bool color = false;
  std::string occlusion;  // mask of the forward-backward check; empty: none
  float maxMotion = 0;    // 0: motionScale of the two fields together
  trl::tools::ColorCode colorCode = trl::tools::ColorCode::Wheel;
  trl::FlowOptions method;  // method.backward false: --forward-only
  trl::tools::FlowOutput output = trl::tools::FlowOutput::Progress;
  int threads = 0;  // 0: the runtime's default (TRELL_NUM_THREADS, OMP_NUM_THREADS, all CPUs)
  bool demo = false;
  std::vector<std::string> demoFolder;  // empty: the default
  int demoWidth = 640, demoHeight = 480;
  std::uint64_t demoSeed = 1;
  // Both stay 0 without --demo-motion, which is no usable default: main hands them on after
  // checking that the option was given.
  double demoMinMotion = 0, demoMaxMotion = 0;  // set by --demo-motion
};

// "dir/frame1.png" -> "dir/frame1.<what>.flo"
std::string besideImage(const std::string& image, const std::string& what) {
  // stem() drops the last extension alone, so "a.b.png" gives "a.b.forward.flo".
  const fs::path p(image);
  return (p.parent_path() / (p.stem().string() + "." + what + ".flo")).string();
}

// Replaces the last extension alone: "x.forward.flo" becomes "x.forward.png", so the default
// forward and backward names stay distinct as images too.
std::string colorName(const std::string& flowName) {
  return fs::path(flowName).replace_extension(".png").string();
}

std::string extent(const CTensor<float>& image) {
  return std::to_string(image.xSize()) + "x" + std::to_string(image.ySize());
}

// The image mode from loading to the summary. Everything that can be refused cheaply (sizes, file
// names, output places, search radius) is checked before computeFlow, and the results are staged
// and committed together, so a failure on the way does not leave half a set of outputs. Failures
// leave as exceptions, which main turns into a message and a status.
void runOnImages(const Options& o) {
  const CTensor<float> image1 = trl::tools::loadImage(o.image1);
  const CTensor<float> image2 = trl::tools::loadImage(o.image2);
  if (image2.xSize() != image1.xSize() || image2.ySize() != image1.ySize())
    throw FileError(o.image1 + " is " + extent(image1) + " but " + o.image2 + " is " +
                    extent(image2) + ": the images must have one size");
  if (image1.xSize() < trl::kMinimumImageSide || image1.ySize() < trl::kMinimumImageSide)
    throw FileError("images of " + extent(image1) + " are too small: at least " +
                    std::to_string(trl::kMinimumImageSide) + "x" +
                    std::to_string(trl::kMinimumImageSide) + " pixels are needed");

  const std::string forwardName = o.forward.empty() ? besideImage(o.image1, "forward") : o.forward;
  const bool both = o.method.backward;
  std::vector<std::string> flows = {forwardName};
  // The order matters below: flows[0] is the forward file and flows[1], present when both
  // directions are wanted, the backward one.
  if (both) flows.push_back(o.backward.empty() ? besideImage(o.image1, "backward") : o.backward);
  // Besides keeping the format plain, this keeps a flow file apart from its colour image: a flow
  // named "out.png" would get "out.png" from colorName as well. The comparison is case-sensitive,
  // so "out.FLO" is refused.
  for (const std::string& name : flows)
    if (fs::path(name).extension() != ".flo")
      throw FileError(name + ": a flow file name must end in .flo");
  std::vector<std::string> colors;
  if (o.color)
    for (const std::string& name : flows) colors.push_back(colorName(name));
  // One list of everything the run will write, checked together and against the two input images.
  // A new kind of output must be added here too, or its problems show up after the computation.
  std::vector<std::string> outputs = flows;
  outputs.insert(outputs.end(), colors.begin(), colors.end());
  if (!o.occlusion.empty()) outputs.push_back(o.occlusion);
  // Fail before the long computation.
  trl::tools::checkOutputs(outputs, {o.image1, o.image2});

  // The radius can be judged only now, since it depends on the image size as well as on the
  // options.
  trl::tools::checkSearchRadius(trl::searchRadiusFor(o.method, image1.xSize(), image1.ySize()),
                                image1.xSize(), image1.ySize());
  const trl::tools::FlowPair flow =
      trl::tools::computeFlow(image1, image2, o.method, o.output, "trell-flow");
  // In the same order as flows, which the writing loop relies on when it pairs them by index.
  const CTensor<float>* fields[] = {&flow.forward, &flow.backward};

  // All outputs or none.
  trl::tools::StagedFiles staged;
  // Runs over the names, not the fields, so with --forward-only the backward field is not touched.
  for (std::size_t k = 0; k < flows.size(); ++k)
    trl::tools::writeFlow(*fields[k], flows[k], &staged);
  if (o.color) {
    // Both fields go into one call because the default colour scale is taken from the two
    // together; scaling each alone would make the two images impossible to compare.
    const std::vector<CTensor<float>> images =
        trl::tools::colorImages({&flow.forward, &flow.backward}, o.maxMotion, o.colorCode);
    // Bounded by the file names: with --forward-only just images[0] is written.
    for (std::size_t k = 0; k < colors.size(); ++k)
      trl::tools::writePng(images[k], colors[k], &staged);
  }
  // Needs both fields. The parser refuses --occlusion beside --forward-only, so a caller that
  // fills Options by other means must keep the two apart itself.
  if (!o.occlusion.empty())
    trl::tools::writePng(
        trl::tools::maskImage(trl::track::occlusionMask(flow.forward, flow.backward)), o.occlusion,
        &staged);
  // The last point at which a Ctrl-C can still discard the staged files. A signal after it does
  // not change the result by itself, because main looks at the flag only when an exception
  // arrives.
  trl::tools::throwIfCancelled(o.method.cancel);
  staged.commit();
  // Printed after the commit, so that a name is not announced for a file that was then dropped.
  std::printf("forward flow: %s\n", flows[0].c_str());
  if (both) std::printf("backward flow: %s\n", flows[1].c_str());
  if (!o.occlusion.empty()) std::printf("occlusion mask: %s\n", o.occlusion.c_str());
  if (o.color) {
    std::printf("colour images:");
    for (const std::string& name : colors) std::printf(" %s", name.c_str());
    std::printf("\n");
  }
  std::printf("time: %.2f s for %s on %s\n", flow.seconds,
              both ? "both directions" : "the forward direction",
              trl::tools::threadsText(flow.threads).c_str());
}

// "120:250" -> the demo objects' motion range in pixels.
std::string parseMotion(const std::string& text, double& lo, double& hi) {
  // As in parseSize, the extra %c exposes trailing text: "120:250" converts two items, "120:250px"
  // three.
  char rest = 0;
  if (std::sscanf(text.c_str(), "%lf:%lf%c", &lo, &hi, &rest) != 2)
    return "expected MIN:MAX in pixels, such as 120:250, not " + text;
  // Written as a negated chain because sscanf accepts "nan": each comparison with NaN is false, so
  // the negation refuses it, where testing for lo < 0 or lo > hi would let it through.
  if (!(lo >= 0 && lo <= hi && hi <= trl::tools::kMaxSceneMotion))
    return "the motion must lie within 0 and " + std::to_string(int(trl::tools::kMaxSceneMotion)) +
           " pixels with MIN <= MAX, not " + text;
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Computes the dense optical flow from IMAGE1 to IMAGE2 (forward) and from IMAGE2 to\n"
      "IMAGE1 (backward) and writes both as .flo files. Images: PNG, JPEG, PBM, PGM or PPM\n"
      "of one size, at least 25x25 pixels.\n"
      "With --demo it computes the flow of a synthetic scene whose true flow is known and\n"
      "prints how far the result is from the truth.",
      "trell-flow"};
  Options o;
  // The options bind to the fields of o by reference, so o has to stay in place until parsing is
  // over.
  trl::FlowOptions& m = o.method;
  // Not marked as required, since --demo runs without images; the check after parsing catches a
  // missing one.
  auto* image1 = app.add_option("IMAGE1", o.image1, "first image");
  auto* image2 = app.add_option("IMAGE2", o.image2, "second image");
  auto* forward =
      app.add_option("-o,--forward", o.forward,
                     "forward flow file (default: IMAGE1's name with .forward.flo, beside it)");
  auto* backward =
      app.add_option("--backward", o.backward,
                     "backward flow file (default: IMAGE1's name with .backward.flo, beside it)");
  auto* color =
      app.add_flag("--color,--colour", o.color,
                   "also write the colour coding of each flow as PNG, named after its .flo file");
  auto* occlusion = app.add_option("--occlusion", o.occlusion,
                                   "also write the forward-backward check of the pair as a PNG "
                                   "mask (white: the forward vector fails it)")
                        ->type_name("FILE.png");
  // Parsed as text and turned into the enum after parsing; the names listed in the check must
  // therefore be ones that colorCodeNamed knows.
  std::string colorCode = "wheel";
  app.add_option("--color-code,--colour-code", colorCode,
                 "wheel: the flow benchmarks' colour wheel (white at rest, hue for the "
                 "direction, saturation for the length); trell: the library's coding (black at "
                 "rest, brightness for the length)")
      ->check(CLI::IsMember({"wheel", "trell"}))
      ->capture_default_str();
  app.add_option("--max-motion", o.maxMotion,
                 "motion in pixels that sets the colour scale: full saturation at it (wheel), full "
                 "brightness at 2.83 times it (trell). Default: the 99th percentile of the vector "
                 "lengths of both fields together (of the true flow with --demo), so that a few "
                 "wrong vectors cannot darken the images; one scale for all images of a run")
      // PositiveNumber lets NaN through, which would paint the colour images with garbage.
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            // A text without a number gives 0 here and is refused. One such as "3px" gives 3 and
            // passes, and is left to the parser's own conversion to float.
            const double scale = std::strtod(text.c_str(), nullptr);
            return std::isfinite(scale) && scale > 0
                       ? ""
                       : "the colour scale must be a finite number > 0, not " + text;
          },
          "> 0"));
  // Also registers a callback that runs at the end of parsing and rebuilds m from the preset and
  // the options given beside it. The values in m are therefore final only after parseCommandLine
  // has returned.
  trl::tools::addMethodOptions(app, m);
  bool quiet = false, verbose = false, forwardOnly = false;
  auto* forwardOnlyFlag = app.add_flag(
      "--forward-only", forwardOnly,
      "compute only the forward flow (about half the time); no backward file is written");
  forwardOnlyFlag->excludes(backward);
  forwardOnlyFlag->excludes(occlusion);  // the check needs the backward flow
  auto* quietFlag = app.add_flag("-q,--quiet", quiet, "show no progress");
  app.add_flag("-v,--verbose", verbose,
               "show the library's own progress and timing lines (milliseconds, running totals "
               "over both directions) instead of the progress bar")
      ->excludes(quietFlag);
  trl::tools::addThreadsOption(app, o.threads);
  // expected(0, 1) makes the folder optional, so the option's count, not its value, tells whether
  // the demo was asked for.
  auto* demo = app.add_option("--demo", o.demoFolder,
                              "compute the flow of a synthetic scene with a known flow and write "
                              "its images, flows and colour images into DIR (default: trell-demo)")
                   ->expected(0, 1)
                   ->type_name("[DIR]");
  std::string demoSize, demoMotion, demoScene = "objects";
  app.add_option("--demo-scene", demoScene,
                 "objects: a textured background in a smooth motion of a few px and two "
                 "textured objects moving 40 to 80 px in front of it; plane: a weakly textured "
                 "floor receding from a camera that moves forward, sideways and turns a little "
                 "(its motion grows from a few px at the top rows to about 45 at the bottom), "
                 "with three textured objects moving 5 to 30 px in front of it")
      ->check(CLI::IsMember({"objects", "plane"}))
      ->capture_default_str()
      ->needs(demo);
  app.add_option("--demo-size", demoSize, "size of the demo's images (default: 640x480)")
      ->type_name("WxH")
      ->check(CLI::Validator(
          [&](std::string& text) {
            // The check doubles as the conversion: it writes the two sides into o, and the text in
            // demoSize is not read again. Without the option the defaults of 640 and 480 stand.
            return trl::tools::parseSize(text, kMaxDemoSide, o.demoWidth, o.demoHeight);
          },
          ""))
      ->needs(demo);
  auto* demoMotionOption =
      app.add_option("--demo-motion", demoMotion,
                     "motion of the demo's objects in pixels, up to 300 (default: 40:80; 5:30 with "
                     "--demo-scene plane)")
          ->type_name("MIN:MAX")
          ->check(CLI::Validator(
              [&](std::string& text) {
                // Fills the range as a side effect of the check, like --demo-size. "120:250" sets
                // demoMinMotion to 120 and demoMaxMotion to 250.
                return parseMotion(text, o.demoMinMotion, o.demoMaxMotion);
              },
              ""))
          ->needs(demo);
  app.add_option("--demo-seed", o.demoSeed, "seed of the demo's scene")
      ->capture_default_str()
      ->needs(demo);
  // These options name or choose files of the image mode, so they are refused beside --demo. The
  // method's options, --max-motion and --color-code are not in the list because the demo uses them
  // too.
  for (CLI::Option* option : {image1, image2, forward, backward, color, occlusion, forwardOnlyFlag})
    demo->excludes(option);
  trl::tools::addStandardFlags(app);
  if (const std::optional<int> status = trl::tools::parseCommandLine(app, argc, argv))
    return *status;
  // Asks whether --demo was present, since demoFolder may hold no name even then.
  o.demo = demo->count() > 0;
  // applyPreset leaves backward as it finds it, so this is the one place that decides the
  // direction, whatever the preset.
  o.method.backward = !forwardOnly;
  // The order of the tests settles nothing, because --verbose excludes --quiet.
  o.output = quiet     ? trl::tools::FlowOutput::Quiet
             : verbose ? trl::tools::FlowOutput::Verbose
                       : trl::tools::FlowOutput::Progress;
  // Dereferenced without a test: the option's check has narrowed the text to "wheel" or "trell",
  // and the default is one of them.
  o.colorCode = *trl::tools::colorCodeNamed(colorCode);
  // The parser cannot express "required unless --demo", so the rule is applied here with the same
  // one-line report and status.
  if (!o.demo && (o.image1.empty() || o.image2.empty()))
    return trl::tools::usageError(app, "IMAGE1 and IMAGE2 are required (or --demo)");
  // Ctrl-C (or SIGTERM) stops the computation at its next check and removes what was begun.
  const trl::tools::InterruptScope interrupt;
  // The scope is declared outside the try block so that the handler below can still ask it about a
  // signal. By then the stack of the run has unwound, which matters because endInterrupted leaves
  // through _Exit and runs no destructors. Set after parsing, the pointer is not disturbed by the
  // preset callback.
  o.method.cancel = &interrupt.flag();
  try {
    // A build for a GPU says so in one line where there is none, before any work.
    trl::device::requireUsableDevice();
    // A bad TRELL_NUM_THREADS is reported here, before any work.
    if (o.threads > 0) trl::device::setThreadCount(o.threads);
    // Called for its check alone; the count it returns is not used.
    trl::device::threadCount();
    if (o.demo) {
      trl::tools::DemoOptions d;
      // A bare --demo may leave the list empty or holding one empty text; in both cases the
      // default folder of DemoOptions stays.
      if (!o.demoFolder.empty() && !o.demoFolder.front().empty()) d.folder = o.demoFolder.front();
      d.width = o.demoWidth;
      d.height = o.demoHeight;
      d.seed = o.demoSeed;
      d.scene =
          demoScene == "plane" ? trl::tools::DemoScene::Plane : trl::tools::DemoScene::Objects;
      // Set only when given, because the default range depends on the scene: 40 to 80 px for
      // objects, 5 to 30 for plane. Copying the fields regardless would ask for a motion of 0.
      if (demoMotionOption->count() > 0) d.objectMotion = {o.demoMinMotion, o.demoMaxMotion};
      // Takes the cancel pointer along, so that Ctrl-C reaches the demo's computation as well.
      d.method = o.method;
      d.maxMotion = o.maxMotion;
      d.colorCode = o.colorCode;
      d.output = o.output;
      trl::tools::runDemo(d);
    } else {
      runOnImages(o);
    }
    return trl::tools::kExitSuccess;
  } catch (const std::exception& e) {
    // Whatever stopped the run after a Ctrl-C ends it as interrupted.
    if (interrupt.flag().load()) interrupt.endInterrupted("trell-flow");
    // A device failure is reported by its own line, as the library has always printed it.
    if (const char* line = trl::deviceFailureLine(e))
      std::fprintf(stderr, "%s\n", line);
    else
      std::fprintf(stderr, "trell-flow: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "trell-flow: unexpected error\n");
  }
  // Reached after a reported exception; an interrupted run has ended before this with 128 + the
  // signal's number.
  return trl::tools::kExitInputError;
}
