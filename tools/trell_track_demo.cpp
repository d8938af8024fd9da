/*
 * Writes a synthetic sequence as PNG frames, tracks those files through the same runTracking as a
 * normal run, and measures the resulting track file against the sequence's true paths. The frames
 * have to be on disk before runTracking starts, since it is given only their folder.
 */
#include "tools/trell_track_demo.h"

#include <cstdio>
#include <filesystem>

#include "io/image_io.h"
#include "scene/scene.h"
#include "scene/track_eval.h"
#include "track/track_file.h"

namespace trl::tools {

void runTrackDemo(const TrackDemoOptions& d) {
  namespace fs = std::filesystem;
  const SceneSequence sequence(
      {.width = d.width, .height = d.height, .frames = d.frames, .seed = d.seed});
  makeOutputFolder(d.folder);
  const std::string frames = (fs::path(d.folder) / "frames").string();
  makeOutputFolder(frames);
  TrackRunOptions run = d.run;
  run.input = frames;
  run.output = (fs::path(d.folder) / "tracks.txt").string();
  // A folder given with --draw is kept; otherwise the demo draws into its own.
  if (run.drawFolder.empty()) run.drawFolder = (fs::path(d.folder) / "draw").string();

  std::printf(
      "trell-track demo: synthetic %dx%d sequence of %d frames (seed %llu): a textured "
      "background in a slow drift, turn and zoom, one object crossing behind another and a "
      "small one along an arc in front\n",
      d.width, d.height, d.frames, static_cast<unsigned long long>(d.seed));
  std::fflush(stdout);
  for (int t = 0; t < d.frames; ++t) {
    char name[32];
    // %03d is a minimum width: frame 7 becomes frame007.png and frame 1000 becomes frame1000.png.
    std::snprintf(name, sizeof name, "frame%03d.png", t);
    writePng(sequence.frame(t), (fs::path(frames) / name).string());
  }
  const TrackRunSummary summary = runTracking(run);
  printTrackSummary(run, summary);
  // Read back from the file, so the accuracy is that of the tracks as written.
  const track::TrackSet tracks = track::readTracks(run.output);
  std::printf("against the true paths:\n");
  printTrackAccuracy(stdout, evaluateTracks(tracks.tracks, sequence, run.tracker.grid));
  std::printf("frames: %s (run trell-track on them to get %s again)\n", frames.c_str(),
              run.output.c_str());
}

}  // namespace trl::tools
