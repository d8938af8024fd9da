/*
 * Turns a stream of frames into tracker steps: each frame after the first is paired with its
 * predecessor, the flow function fills both flows, and the tracker advances with them. The flows
 * stay in the object until the next pair, so a caller can pass them to occlusionMask without
 * computing them again.
 */
#include "track/sequence.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "driver/trell.h"

namespace trl::track {

void defaultFlow(const CTensor<float>& image1, const CTensor<float>& image2,
                 CTensor<float>& forward, CTensor<float>& backward) {
  // The options entry (with the defaults: the same flows): a device failure is an exception
  // for the caller, never the end of its process.
  trell(image1, image2, forward, backward, trl::FlowOptions());
}

SequenceTracker::SequenceTracker(const TrackerOptions& options, TrackSink sink, FlowFunction flow)
    : mTracker(options, std::move(sink)), mFlow(std::move(flow)) {}

void SequenceTracker::addFrame(CTensor<float> frame) {
  // The first frame has no predecessor, so no flow is computed and forward() and backward() stay
  // empty.
  if (mTracker.frameCount() == 0) {
    mTracker.start(frame);
    mPrevious = std::move(frame);
    return;
  }
  if (frame.xSize() != mPrevious.xSize() || frame.ySize() != mPrevious.ySize())
    throw std::invalid_argument(
        "frame " + std::to_string(mTracker.frameCount()) + " is " + std::to_string(frame.xSize()) +
        "x" + std::to_string(frame.ySize()) + " but the first frame is " +
        std::to_string(mPrevious.xSize()) + "x" + std::to_string(mPrevious.ySize()));
  mFlow(mPrevious, frame, mForward, mBackward);
  mTracker.advance(mForward, mBackward, frame);
  // Moved last, because the flow function and advance() both read the frame.
  mPrevious = std::move(frame);
}

CMatrix<unsigned char> occlusionMask(const CTensor<float>& forward, const CTensor<float>& backward,
                                     float relative, float absolute) {
  const int w = forward.xSize(), h = forward.ySize();
  if (forward.zSize() != 2 || backward.xSize() != w || backward.ySize() != h ||
      backward.zSize() != 2)
    throw std::invalid_argument("occlusionMask needs two two-channel flows of one size");
  CMatrix<unsigned char> mask(w, h);
  const float *fu = forward.plane(0), *fv = forward.plane(1);
  const float *bu = backward.plane(0), *bv = backward.plane(1);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const float u = fu[y * w + x], v = fv[y * w + x];
      const float tx = static_cast<float>(x) + u, ty = static_cast<float>(y) + v;
      // Written as a negated range test so that a NaN target fails too, and only targets inside
      // the frame are sampled. With w = 320 a target x of 319 is inside, 319.5 is not.
      bool fails = !(tx >= 0 && tx <= static_cast<float>(w - 1) && ty >= 0 &&
                     ty <= static_cast<float>(h - 1));
      if (!fails)
        fails = !consistent(u, v, sampleBilinear(bu, w, h, tx, ty),
                            sampleBilinear(bv, w, h, tx, ty), relative, absolute);
      mask(x, y) = fails ? 1 : 0;
    }
  return mask;
}

}  // namespace trl::track
