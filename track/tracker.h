// Dense point trajectories through a sequence, driven by the forward and the
// backward flow of each pair of consecutive frames: seeding on a grid where
// the image has structure, propagation by the flow sampled bilinearly, the
// three rules that end a track (leaving the frame, failing the
// forward-backward check, crossing a motion boundary), and re-seeding of the
// grid cells that no live track covers. Streaming: finished tracks go to a
// sink as they end, so memory holds only the live tracks.
#pragma once

#include <deque>
#include <functional>
#include <vector>

#include "containers/CMatrix.h"
#include "containers/CTensor.h"

namespace trl::track {

struct TrackerOptions {
  // Spacing of the seed grid in pixels: one seed at the centre of each
  // grid x grid cell that no live track covers.
  int grid = 8;
  // A seed needs a smaller structure-tensor eigenvalue of at least this
  // share of the frame's mean (flat areas cannot be tracked).
  float structure = 0.25f;
  // The forward-backward check fails when
  //   |w + w^|^2 > consistencyRelative (|w|^2 + |w^|^2) + consistencyAbsolute,
  // w the forward flow at the point, w^ the backward flow at its new position.
  float consistencyRelative = 0.01f;
  float consistencyAbsolute = 0.5f;
  // A motion boundary: |grad u|^2 + |grad v|^2 > boundaryRelative |w|^2 + boundaryAbsolute.
  float boundaryRelative = 0.01f;
  float boundaryAbsolute = 0.002f;
};

// Throws std::invalid_argument naming the option unless grid >= 1 and every
// threshold is finite and >= 0.
void validateTrackerOptions(const TrackerOptions& options);

struct TrackPoint {
  float x = 0, y = 0;
};

// A trajectory: its positions in the consecutive frames firstFrame,
// firstFrame + 1, ..., x to the right and y downwards in pixels.
struct Track {
  int label = 0;  // 0: none
  int firstFrame = 0;
  std::vector<TrackPoint> points;

  int lastFrame() const { return firstFrame + static_cast<int>(points.size()) - 1; }
  bool operator==(const Track&) const = default;
};

inline bool operator==(const TrackPoint& a, const TrackPoint& b) {
  return a.x == b.x && a.y == b.y;
}

// How many tracks were started and why the finished ones ended.
struct TrackerCounts {
  long long seeded = 0;
  long long leftFrame = 0;
  long long inconsistent = 0;    // failed the forward-backward check
  long long motionBoundary = 0;  // crossed a motion boundary
  long long reachedEnd = 0;      // alive in the last frame
};

// Receives each finished track once.
using TrackSink = std::function<void(Track&&)>;

// Values of a plane at sub-pixel positions: bilinear between the four
// surrounding pixels, positions clamped into [0, width - 1] x [0, height - 1].
float sampleBilinear(const float* plane, int width, int height, float x, float y);

// Whether the forward vector w and the backward vector wb found at its end
// agree: |w + wb|^2 <= relative (|w|^2 + |wb|^2) + absolute.
bool consistent(float u, float v, float ub, float vb, float relative, float absolute);

// |grad u|^2 + |grad v|^2 of a flow field at every pixel, central differences
// (one-sided at the border).
CMatrix<float> flowGradientEnergy(const CTensor<float>& flow);

class Tracker {
 public:
  // Throws std::invalid_argument for bad options (validateTrackerOptions).
  Tracker(const TrackerOptions& options, TrackSink sink);

  // Frame 0: seeds every grid cell with structure.
  void start(const CTensor<float>& frame);

  // Moves every live track from the current frame t to t + 1 with the flow of
  // the pair (forward: frame t to t + 1, backward: t + 1 to t), ends the ones
  // that fail a rule (their last point stays in frame t), and seeds the cells
  // of frame t + 1 (nextFrame) that no live track covers. Throws
  // std::invalid_argument unless both flows have two channels and the frame's
  // extents, before anything changes. The ended tracks reach the sink after the
  // tracker has moved on to t + 1: if the sink throws, the exception leaves
  // here with the step done (frameCount() says so) and the tracks the sink has
  // not taken wait, in order, for the next advance or finish.
  void advance(const CTensor<float>& forward, const CTensor<float>& backward,
               const CTensor<float>& nextFrame);

  // Hands every live track to the sink (they reached the last frame), after
  // any ended track still waiting for it; a throwing sink keeps the rest
  // waiting for the next finish.
  void finish();

  // Frames seen so far (0 before start).
  int frameCount() const { return mFrames; }
  const std::vector<Track>& liveTracks() const { return mLive; }
  const TrackerCounts& counts() const { return mCounts; }

 private:
  void seed(const CTensor<float>& frame);
  // Hands the waiting tracks to the sink in order; each leaves the queue only
  // once the sink has returned.
  void deliverEnded();

  TrackerOptions mOptions;
  TrackSink mSink;
  std::vector<Track> mLive;
  std::deque<Track> mEnded;  // ended, not yet taken by the sink
  TrackerCounts mCounts;
  int mFrames = 0;
  int mWidth = 0, mHeight = 0;
};

}  // namespace trl::track
