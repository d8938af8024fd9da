// Tracking a sequence frame by frame: one flow computation per pair of
// consecutive frames (forward and backward) feeds the tracker. Only the
// previous frame and the last pair's flows are held, so memory does not grow
// with the sequence.
#pragma once

#include <functional>

#include "containers/CTensor.h"
#include "track/tracker.h"

namespace trl::track {

// Computes the forward (image1 to image2) and the backward (image2 to
// image1) flow of a pair.
using FlowFunction = std::function<void(const CTensor<float>& image1, const CTensor<float>& image2,
                                        CTensor<float>& forward, CTensor<float>& backward)>;

// trell with the method's defaults.
void defaultFlow(const CTensor<float>& image1, const CTensor<float>& image2,
                 CTensor<float>& forward, CTensor<float>& backward);

class SequenceTracker {
 public:
  // Throws std::invalid_argument for bad options.
  SequenceTracker(const TrackerOptions& options, TrackSink sink, FlowFunction flow = defaultFlow);

  // The next frame of the sequence. From the second frame on, computes the
  // flow between the previous frame and this one and advances the tracks.
  // Throws std::invalid_argument for a frame whose extents differ from the
  // first frame's (before any work).
  void addFrame(CTensor<float> frame);

  // Ends the sequence: the live tracks go to the sink.
  void finish() { mTracker.finish(); }

  const Tracker& tracker() const { return mTracker; }
  // The flows of the last pair (empty before the second frame).
  const CTensor<float>& forward() const { return mForward; }
  const CTensor<float>& backward() const { return mBackward; }

 private:
  Tracker mTracker;
  FlowFunction mFlow;
  CTensor<float> mPrevious, mForward, mBackward;
};

// The forward-backward check of a pair at every pixel: 1 where the forward
// vector w fails it against the backward vector at x + w (sampled
// bilinearly) or carries the pixel out of the frame, 0 where it passes.
CMatrix<unsigned char> occlusionMask(const CTensor<float>& forward, const CTensor<float>& backward,
                                     float relative = TrackerOptions{}.consistencyRelative,
                                     float absolute = TrackerOptions{}.consistencyAbsolute);

}  // namespace trl::track
