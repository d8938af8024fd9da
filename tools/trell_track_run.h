// What trell-track does with a sequence: one flow computation per pair of
// frames, the tracker, the track file, and on request pictures of the
// tracks (PNG frames, a video) and the pairs' occlusion masks.
#pragma once

#include <string>
#include <vector>

#include "io/frame_source.h"
#include "track/tracker.h"
#include "view/flow_run.h"
#include "view/track_draw.h"

namespace trl::tools {

struct TrackRunOptions {
  std::string input;   // a folder, a pattern or a video (see openFrames)
  std::string output;  // the track file
  FrameSelection selection;
  track::TrackerOptions tracker;
  FlowOptions method;      // the method's parameters (both directions are always computed)
  bool quiet = false;      // no progress on standard error
  std::string drawFolder;  // empty: no pictures
  TailColor drawColor = TailColor::kMotion;
  std::string videoFile;        // empty: no video
  std::string occlusionFolder;  // empty: no masks
  double framesPerSecond = 0;   // of the video; 0: the input video's, else kDefaultVideoRate
};

struct TrackRunSummary {
  int frames = 0;
  long long tracks = 0;
  track::TrackerCounts counts;
  double seconds = 0;       // the whole run
  double flowSeconds = 0;   // in the flow computations
  double trackSeconds = 0;  // in the tracker (seeding, propagation, checks) and the track file
  int threads = 0;
  std::vector<std::string> skipped;  // files of the frame folder that are not images
};

// Reads the frames, tracks them and writes the track file (under a temporary
// name, renamed at the end) and the pictures (likewise). Throws FileError for bad
// input or outputs (one line, naming the file) before any work, and Cancelled soon after
// options.method.cancel is set; on failure no output of the run is left behind.
TrackRunSummary runTracking(const TrackRunOptions& options);

// The summary as the tool prints it on standard output.
void printTrackSummary(const TrackRunOptions& options, const TrackRunSummary& summary);

}  // namespace trl::tools
