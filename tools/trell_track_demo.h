// trell-track --demo: the tool on a synthetic sequence whose true point
// paths are known, so that one sees the tracks, the files and how well they
// follow the truth without a video of one's own.
#pragma once

#include <cstdint>
#include <string>

#include "tools/trell_track_run.h"

namespace trl::tools {

struct TrackDemoOptions {
  std::string folder = "trell-track-demo";
  int width = 320, height = 240, frames = 20;
  std::uint64_t seed = 1;
  // The method, the tracker, the pictures and --quiet; input and output
  // are the demo's.
  TrackRunOptions run;
};

// Writes the sequence's frames into FOLDER/frames (frame000.png, ...),
// tracks them into FOLDER/tracks.txt with pictures in FOLDER/draw (unless
// other folders are given), and prints the summary and how well the tracks
// follow the true paths. Throws FileError or std::invalid_argument.
void runTrackDemo(const TrackDemoOptions& options);

}  // namespace trl::tools
