/*
 * Carries point tracks from frame to frame along a flow field and starts new ones where none are
 * left. Tracker::start has to come first, since it fixes the frame size and seeds frame 0. Each
 * advance then moves the live tracks, puts the failing ones into mEnded, seeds the uncovered cells
 * of the new frame and last of all empties mEnded into the sink; finish sends the remaining live
 * tracks the same way. The free functions do the arithmetic on single points and whole fields and
 * keep no state.
 */
#include "track/tracker.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "track/structure_tensor.h"

namespace trl::track {
namespace {

void requireThreshold(const char* name, float value) {
  // NaN already fails value >= 0; isfinite is needed to reject infinity too.
  if (!(std::isfinite(value) && value >= 0))
    throw std::invalid_argument(std::string("tracker option ") + name +
                                " must be a finite number >= 0, not " + std::to_string(value));
}

std::string extentOf(const CTensor<float>& t) {
  return std::to_string(t.xSize()) + "x" + std::to_string(t.ySize()) + "x" +
         std::to_string(t.zSize());
}

void requireFlow(const char* name, const CTensor<float>& flow, int width, int height) {
  if (flow.xSize() != width || flow.ySize() != height || flow.zSize() != 2)
    throw std::invalid_argument(std::string("Tracker::advance: the ") + name + " flow is " +
                                extentOf(flow) + ", not " + std::to_string(width) + "x" +
                                std::to_string(height) + "x2");
}

}  // namespace

void validateTrackerOptions(const TrackerOptions& o) {
  if (o.grid < 1)
    throw std::invalid_argument("tracker option grid must be at least 1, not " +
                                std::to_string(o.grid));
  requireThreshold("structure", o.structure);
  requireThreshold("consistencyRelative", o.consistencyRelative);
  requireThreshold("consistencyAbsolute", o.consistencyAbsolute);
  requireThreshold("boundaryRelative", o.boundaryRelative);
  requireThreshold("boundaryAbsolute", o.boundaryAbsolute);
}

float sampleBilinear(const float* plane, int width, int height, float x, float y) {
  // Clamping before the casts makes x0 and y0 valid indices for a plane of at least 1 x 1. In the
  // last column x1 falls back to x0 and fx is 0, so nothing past the row is read. With 10 in
  // column 2 and 14 in column 3 of both rows, x = 2.25 gives 10 + 0.25 * 4 = 11.
  x = std::clamp(x, 0.0f, static_cast<float>(width - 1));
  y = std::clamp(y, 0.0f, static_cast<float>(height - 1));
  const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
  const int x1 = std::min(x0 + 1, width - 1), y1 = std::min(y0 + 1, height - 1);
  const float fx = x - static_cast<float>(x0), fy = y - static_cast<float>(y0);
  const float top = plane[y0 * width + x0] + fx * (plane[y0 * width + x1] - plane[y0 * width + x0]);
  const float bottom =
      plane[y1 * width + x0] + fx * (plane[y1 * width + x1] - plane[y1 * width + x0]);
  return top + fy * (bottom - top);
}

bool consistent(float u, float v, float ub, float vb, float relative, float absolute) {
  // A perfect backward vector is the negative of the forward one, so the sum is the round-trip
  // error. With relative 0.01 and absolute 0.5, u = 4 and ub = -3.5 give 0.25 <= 0.7825 and agree;
  // ub = -3 gives 1 > 0.75 and does not.
  const float su = u + ub, sv = v + vb;
  return su * su + sv * sv <= relative * (u * u + v * v + ub * ub + vb * vb) + absolute;
}

CMatrix<float> flowGradientEnergy(const CTensor<float>& flow) {
  const int w = flow.xSize(), h = flow.ySize();
  CMatrix<float> energy(w, h, 0.0f);
  for (int c = 0; c < 2; ++c) {
    const float* f = flow.plane(c);
    for (int y = 0; y < h; ++y) {
      const int ya = std::max(y - 1, 0), yb = std::min(y + 1, h - 1);
      // The divisor is the distance between the two rows read: 2 inside, 1 at the border. In a
      // field of height 1 both rows are the same, and the factor 0 avoids a division by zero; sx
      // does this for the columns.
      const float sy = yb > ya ? 1.0f / static_cast<float>(yb - ya) : 0.0f;
      for (int x = 0; x < w; ++x) {
        const int xa = std::max(x - 1, 0), xb = std::min(x + 1, w - 1);
        const float sx = xb > xa ? 1.0f / static_cast<float>(xb - xa) : 0.0f;
        const float dx = (f[y * w + xb] - f[y * w + xa]) * sx;
        const float dy = (f[yb * w + x] - f[ya * w + x]) * sy;
        energy(x, y) += dx * dx + dy * dy;
      }
    }
  }
  return energy;
}

Tracker::Tracker(const TrackerOptions& options, TrackSink sink)
    : mOptions(options), mSink(std::move(sink)) {
  validateTrackerOptions(options);
}

void Tracker::start(const CTensor<float>& frame) {
  if (mFrames != 0) throw std::logic_error("Tracker::start: the tracker has already started");
  if (frame.xSize() < 1 || frame.ySize() < 1)
    throw std::invalid_argument("Tracker::start: the frame is empty");
  mWidth = frame.xSize();
  mHeight = frame.ySize();
  // Set before seed, which stamps its tracks with frame mFrames - 1, here 0.
  mFrames = 1;
  seed(frame);
}

void Tracker::advance(const CTensor<float>& forward, const CTensor<float>& backward,
                      const CTensor<float>& nextFrame) {
  if (mFrames == 0) throw std::logic_error("Tracker::advance: start has not been called");
  requireFlow("forward", forward, mWidth, mHeight);
  requireFlow("backward", backward, mWidth, mHeight);
  if (nextFrame.xSize() != mWidth || nextFrame.ySize() != mHeight)
    throw std::invalid_argument("Tracker::advance: the next frame is " + extentOf(nextFrame) +
                                ", not " + std::to_string(mWidth) + "x" + std::to_string(mHeight));

  const CMatrix<float> gradient = flowGradientEnergy(forward);
  const float maxX = static_cast<float>(mWidth - 1), maxY = static_cast<float>(mHeight - 1);
  const float *fu = forward.plane(0), *fv = forward.plane(1);
  const float *bu = backward.plane(0), *bv = backward.plane(1);
  const TrackerOptions& o = mOptions;

  std::vector<Track> survivors;
  survivors.reserve(mLive.size());
  for (Track& track : mLive) {
    const TrackPoint p = track.points.back();
    const float u = sampleBilinear(fu, mWidth, mHeight, p.x, p.y);
    const float v = sampleBilinear(fv, mWidth, mHeight, p.x, p.y);
    const TrackPoint q{p.x + u, p.y + v};
    long long TrackerCounts::*reason = nullptr;
    // The negated form also ends a track whose new position is NaN, before that position is used
    // for sampling. Both borders belong to the frame: at width 20, x = 19 stays and x = 19.1
    // leaves.
    if (!(q.x >= 0 && q.x <= maxX && q.y >= 0 && q.y <= maxY)) {
      reason = &TrackerCounts::leftFrame;
    } else {
      // The backward flow lives on the grid of the next frame and is read at q; the gradient comes
      // from the forward flow, so it is read at p.
      const float ub = sampleBilinear(bu, mWidth, mHeight, q.x, q.y);
      const float vb = sampleBilinear(bv, mWidth, mHeight, q.x, q.y);
      const float g = sampleBilinear(gradient.data(), mWidth, mHeight, p.x, p.y);
      // Only the first failing rule is recorded, so an ended track raises exactly one counter. For
      // w = (3, 4) and the default options the boundary limit is 0.01 * 25 + 0.002 = 0.252.
      if (!consistent(u, v, ub, vb, o.consistencyRelative, o.consistencyAbsolute))
        reason = &TrackerCounts::inconsistent;
      else if (g > o.boundaryRelative * (u * u + v * v) + o.boundaryAbsolute)
        reason = &TrackerCounts::motionBoundary;
    }
    if (reason) {
      ++(mCounts.*reason);
      mEnded.push_back(std::move(track));
    } else {
      track.points.push_back(q);
      survivors.push_back(std::move(track));
    }
  }
  // Both this and the frame count must be updated before seed: it takes the covered cells from the
  // new positions in mLive and the first frame of new tracks from mFrames.
  mLive = std::move(survivors);
  ++mFrames;
  seed(nextFrame);
  deliverEnded();
}

void Tracker::finish() {
  // mLive is cleared before delivery, so calling finish again after the sink threw does not count
  // these tracks twice.
  mCounts.reachedEnd += static_cast<long long>(mLive.size());
  for (Track& track : mLive) mEnded.push_back(std::move(track));
  mLive.clear();
  deliverEnded();
}

void Tracker::deliverEnded() {
  while (!mEnded.empty()) {
    Track handed = mEnded.front();  // a copy: a sink that throws may have taken it apart
    mSink(std::move(handed));
    mEnded.pop_front();
  }
}

void Tracker::seed(const CTensor<float>& frame) {
  const int g = mOptions.grid;
  // Rounded up so that a narrower last cell counts: width 20 with grid 8 gives 3 cells. The last
  // is 4 pixels wide and its centre column below is 16 + 3 / 2 = 17, while the first cell has 7 /
  // 2 = 3.
  const int cellsX = (mWidth + g - 1) / g, cellsY = (mHeight + g - 1) / g;
  std::vector<char> covered(static_cast<std::size_t>(cellsX) * cellsY, 0);
  for (const Track& track : mLive) {
    const TrackPoint p = track.points.back();
    const int cx = std::min(static_cast<int>(p.x) / g, cellsX - 1);
    const int cy = std::min(static_cast<int>(p.y) / g, cellsY - 1);
    covered[static_cast<std::size_t>(cy) * cellsX + cx] = 1;
  }
  const CMatrix<float> eigen = smallerEigenvalue(frame);
  const double threshold = mOptions.structure * meanValue(eigen);
  const int t = mFrames - 1;
  for (int cy = 0; cy < cellsY; ++cy)
    for (int cx = 0; cx < cellsX; ++cx) {
      if (covered[static_cast<std::size_t>(cy) * cellsX + cx]) continue;
      // The centre pixel of the cell (cells at the right and bottom border may
      // be narrower).
      const int x = cx * g + (std::min(g, mWidth - cx * g) - 1) / 2;
      const int y = cy * g + (std::min(g, mHeight - cy * g) - 1) / 2;
      const float e = eigen(x, y);
      // In a frame without structure the mean and thus the threshold can be 0, which e < threshold
      // would let through; e > 0 keeps such cells empty and turns away NaN as well.
      if (!(e > 0) || e < threshold) continue;
      Track track;
      track.firstFrame = t;
      track.points.push_back({static_cast<float>(x), static_cast<float>(y)});
      mLive.push_back(std::move(track));
      ++mCounts.seeded;
    }
}

}  // namespace trl::track
