// How well point trajectories follow the truth of a synthetic scene
// sequence: the position error of the tracks while their points are
// visible, whether tracks end when their points become hidden, and how
// much of the textured image the tracks cover in each frame.
#pragma once

#include <cstdio>
#include <vector>

#include "scene/scene.h"
#include "track/tracker.h"

namespace trl::tools {

struct TrackAccuracy {
  long long tracks = 0;
  // Track points compared with the truth: those of frames up to the first in
  // which the tracked scene point is no longer visible.
  long long points = 0;
  double medianError = 0, p95Error = 0;  // pixels
  // Tracks whose point became hidden or left the image while the track was
  // alive (in the frame after its last one at the latest), and those of them
  // that went on for more than one frame after.
  long long becameHidden = 0, endedLate = 0;
  // Over the frames, the smallest share of textured grid cells (cells whose
  // grey values vary: standard deviation above kTexturedCell) that hold a
  // track point.
  double minCoverage = 0;
  int minCoverageFrame = 0;
  // Textured cells of background uncovered by a moving object (the point at
  // the cell's centre was hidden in the frame before), and those of them
  // that hold a track point in that frame or the next.
  long long uncovered = 0, uncoveredTracked = 0;
};

inline constexpr double kTexturedCell = 4.0;

// `grid` is the tracker's grid spacing; tracks must lie inside the sequence.
TrackAccuracy evaluateTracks(const std::vector<track::Track>& tracks, const SceneSequence& truth,
                             int grid);

// The figures as lines of text.
void printTrackAccuracy(std::FILE* out, const TrackAccuracy& accuracy);

}  // namespace trl::tools
