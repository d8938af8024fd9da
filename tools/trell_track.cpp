// trell-track INPUT -o tracks.txt: dense point trajectories through a folder
// of frames, a printf-style pattern or a video, with one trell flow
// computation per pair of frames; trell-track --demo [DIR]: the same on a
// synthetic sequence whose true paths are known.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "device/errors.h"
#include "device/parallel.h"
#include "io/video_io.h"
#include "tools/cli.h"
#include "tools/interrupt.h"
#include "tools/method_options.h"
#include "tools/trell_track_demo.h"
#include "tools/trell_track_run.h"

namespace {

constexpr int kMaxDemoSide = 4096;
// Upper end of --demo-frames; the lower end is 2, since a flow needs a pair of frames.
constexpr int kMaxDemoFrames = 10000;

}  // namespace

// The options write straight into o and d while the line is parsed; what CLI11 cannot express is
// checked afterwards, and only then does the run start. The exit status is 0 after a completed run
// and 1 after a reported exception; parseCommandLine and usageError supply their own.
int main(int argc, char** argv) {
  CLI::App app{
      "Follows points through a sequence of frames and writes their trajectories as a track\n"
      "file. INPUT: a folder of frames (PNG, JPEG, PBM, PGM, PPM; in natural order), a\n"
      "printf-style pattern such as frames/%05d.png, or a video file. Points are seeded on a\n"
      "grid where the image has structure, moved by the flow of each pair of frames, and\n"
      "dropped when the forward and backward flows disagree, at motion boundaries, or when\n"
      "they leave the frame. With --demo it tracks a synthetic sequence whose true paths are\n"
      "known and prints how well the tracks follow them.",
      "trell-track"};
  trl::tools::TrackRunOptions o;
  // m and t are references into o, so the options bound to them below fill the same object that
  // runTracking, or the demo's copy, receives.
  trl::FlowOptions& m = o.method;
  trl::track::TrackerOptions& t = o.tracker;
  // 0 stands for an option not given and leaves the thread count alone.
  int threads = 0;
  auto* input = app.add_option("INPUT", o.input, "folder, frame pattern or video");
  auto* output = app.add_option("-o,--output", o.output, "track file to write");
  app.add_option("--start", o.selection.start, "frames of the input to pass over first")
      ->check(CLI::Range(0, 1 << 30))
      ->capture_default_str();
  app.add_option("--count", o.selection.count, "frames to use at most (0: all)")
      ->check(CLI::Range(0, 1 << 30))
      ->capture_default_str();
  app.add_option("--step", o.selection.step, "use every n-th frame")
      ->check(CLI::Range(1, 1 << 20))
      ->capture_default_str();
  app.add_option("--grid", t.grid, "spacing of the seed grid in pixels")
      ->check(CLI::Range(1, 1024))
      ->capture_default_str();
  app.add_option("--structure", t.structure,
                 "seeds need a smaller structure-tensor eigenvalue of this share of the frame's "
                 "mean")
      ->check(trl::tools::finiteNonNegative())
      ->capture_default_str();
  // This option and the next form one limit. For a consistent point w' is nearly -w and the sum
  // nearly zero: w = (10, 0) and w' = (-9, 0) give 1 on the left, and with a share of 0.01 and 0.5
  // added the limit is 0.01 * 181 + 0.5 = 2.31, so the point passes.
  app.add_option("--fb-relative", t.consistencyRelative,
                 "forward-backward check: |w + w'|^2 may be this share of |w|^2 + |w'|^2 ...")
      ->check(trl::tools::finiteNonNegative())
      ->capture_default_str();
  app.add_option("--fb-absolute", t.consistencyAbsolute, "... plus this, in pixels squared")
      ->check(trl::tools::finiteNonNegative())
      ->capture_default_str();
  // Again one limit in two options: at |w| = 10, a share of 0.01 with 0.002 added puts the
  // boundary at a squared gradient of 1.002.
  app.add_option("--boundary-relative", t.boundaryRelative,
                 "motion boundary: |grad u|^2 + |grad v|^2 above this share of |w|^2 ...")
      ->check(trl::tools::finiteNonNegative())
      ->capture_default_str();
  app.add_option("--boundary-absolute", t.boundaryAbsolute, "... plus this")
      ->check(trl::tools::finiteNonNegative())
      ->capture_default_str();
  trl::tools::addMethodOptions(app, m);
  app.add_flag("-q,--quiet", o.quiet, "no progress on standard error");
  trl::tools::addThreadsOption(app, threads);
  app.add_option("--draw", o.drawFolder,
                 "write every frame with the tails of its live tracks into DIR as PNG")
      ->type_name("DIR");
  // Held as text so that IsMember can check the word; it becomes the enum after parsing.
  std::string drawColor = "motion";
  app.add_option("--draw-color", drawColor,
                 "colour of the tails: motion (the flow colour code) or length (blue when new, "
                 "red when old)")
      ->check(CLI::IsMember({"motion", "length"}))
      ->capture_default_str();
  app.add_option("--video", o.videoFile,
                 "encode the same pictures into a video file (.mp4, or .mkv for lossless)")
      ->type_name("FILE");
  app.add_option("--fps", o.framesPerSecond,
                 "frame rate of the --video file (default: the input video's, else 25)")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            // strtod gives 0 for text that does not start with a number, and NaN fails the
            // comparison, so both are refused. An empty result means accepted. CLI::Range would
            // include its lower end, but a rate of 0 must not pass. The texts spell out the limit
            // and have to change together with kMaxVideoRate.
            const double fps = std::strtod(text.c_str(), nullptr);
            return fps > 0 && fps <= trl::tools::kMaxVideoRate
                       ? ""
                       : "the frame rate must lie above 0 and up to 1000, not " + text;
          },
          "(0, 1000]"));
  app.add_option("--occlusion", o.occlusionFolder,
                 "write each pair's forward-backward check into DIR as a mask (white: fails)")
      ->type_name("DIR");
  std::vector<std::string> demoFolder;
  // The folder may be left out, so demo->count() tells whether the mode was chosen and the vector
  // only whether a folder was named.
  auto* demo = app.add_option("--demo", demoFolder,
                              "track a synthetic sequence with known paths; frames, tracks and "
                              "pictures go into DIR (default: trell-track-demo)")
                   ->expected(0, 1)
                   ->type_name("[DIR]");
  trl::tools::TrackDemoOptions d;
  std::string demoSize;
  app.add_option("--demo-size", demoSize, "size of the demo's frames (default: 320x240)")
      ->type_name("WxH")
      ->check(CLI::Validator(
          [&](std::string& text) {
            // The validator does the real work: it stores the size in d while checking it, and
            // demoSize itself is not read afterwards. The capture is by reference, so d has to
            // outlive the parsing.
            return trl::tools::parseSize(text, kMaxDemoSide, d.width, d.height);
          },
          ""))
      ->needs(demo);
  app.add_option("--demo-frames", d.frames, "frames of the demo")
      ->check(CLI::Range(2, kMaxDemoFrames))
      ->capture_default_str()
      ->needs(demo);
  app.add_option("--demo-seed", d.seed, "seed of the demo's sequence")
      ->capture_default_str()
      ->needs(demo);
  // The demo makes its own frames and names its own track file, so an INPUT or -o beside it is an
  // error instead of being silently replaced.
  demo->excludes(input);
  demo->excludes(output);
  trl::tools::addStandardFlags(app);
  // A value here means the program ends with that status; without one the run goes on.
  if (const std::optional<int> status = trl::tools::parseCommandLine(app, argc, argv))
    return *status;
  // INPUT and -o cannot be marked as required in CLI11, because --demo stands in for both.
  if (demo->count() == 0 && (o.input.empty() || o.output.empty()))
    return trl::tools::usageError(app, "INPUT and -o FILE are required (or --demo)");
  // IsMember has let only the two words through, so anything but "length" is "motion".
  o.drawColor =
      drawColor == "length" ? trl::tools::TailColor::kLength : trl::tools::TailColor::kMotion;
  // Declared outside the try block because the handler below still asks for its flag, and because
  // o.method.cancel points at that flag for the whole run.
  const trl::tools::InterruptScope interrupt;
  o.method.cancel = &interrupt.flag();
  try {
    // A bad TRELL_NUM_THREADS is reported here, before any work.
    if (threads > 0) trl::device::setThreadCount(threads);
    trl::device::threadCount();
    if (demo->count() > 0) {
      // With --demo alone, an empty vector and an empty string both leave the default folder in
      // place.
      if (!demoFolder.empty() && !demoFolder.front().empty()) d.folder = demoFolder.front();
      // Copied after cancel is set, so the demo can be interrupted too. Tracker, drawing and video
      // options carry over; runTrackDemo fills in the input and output.
      d.run = o;
      trl::tools::runTrackDemo(d);
    } else {
      const trl::tools::TrackRunSummary summary = trl::tools::runTracking(o);
      trl::tools::printTrackSummary(o, summary);
    }
    return 0;
  } catch (const std::exception& e) {
    // Whatever stopped the run after a Ctrl-C (a read it broke off included) ends it as
    // interrupted.
    if (interrupt.flag().load()) interrupt.endInterrupted("trell-track");
    // A device failure is reported by its own line, as the library has always printed it.
    if (const char* line = trl::deviceFailureLine(e))
      std::fprintf(stderr, "%s\n", line);
    else
      std::fprintf(stderr, "trell-track: %s\n", e.what());
  } catch (...) {
    // Something thrown that is not a std::exception has no message to print, but still ends in
    // status 1 instead of std::terminate.
    std::fprintf(stderr, "trell-track: unexpected error\n");
  }
  return 1;
}
