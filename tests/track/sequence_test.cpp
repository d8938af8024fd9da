#include "track/sequence.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "scene/scene.h"
#include "scene/track_eval.h"
#include "view/silence.h"

namespace trl::track {
namespace {

TEST(SequenceTracker, OneFlowPerPairOfConsecutiveFrames) {
  const tools::SceneSequence sequence({.width = 64, .height = 48, .frames = 4, .seed = 3});
  std::vector<std::pair<float, float>> pairs;  // first pixel of each pair's two images
  int t = 0;
  std::vector<Track> done;
  SequenceTracker tracker(
      {}, [&](Track&& track) { done.push_back(std::move(track)); },
      [&](const CTensor<float>& a, const CTensor<float>& b, CTensor<float>& f, CTensor<float>& w) {
        pairs.emplace_back(a[0], b[0]);
        f = sequence.motion(t - 1, t);
        w = sequence.motion(t, t - 1);
      });
  for (t = 0; t < 4; ++t) {
    tracker.addFrame(sequence.frame(t));
    EXPECT_EQ(tracker.forward().xSize(), t == 0 ? 0 : 64);
  }
  ASSERT_EQ(pairs.size(), 3u);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(pairs[k].first, sequence.frame(k)[0]);
    EXPECT_EQ(pairs[k].second, sequence.frame(k + 1)[0]);
  }
  // A frame of another size is refused before any flow is computed.
  EXPECT_THROW(tracker.addFrame(CTensor<float>(64, 47, 3, 1.0f)), std::invalid_argument);
  EXPECT_EQ(pairs.size(), 3u);
  tracker.finish();
  EXPECT_EQ(static_cast<long long>(done.size()), tracker.tracker().counts().seeded);
}

TEST(OcclusionMask, MarksWhatFailsTheCheckAndWhatLeavesTheFrame) {
  const int w = 20, h = 6;
  CTensor<float> forward(w, h, 2, 0.0f), backward(w, h, 2, 0.0f);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      forward(x, y, 0) = 3.0f;
      backward(x, y, 0) = x >= 10 && x < 13 ? 2.0f : -3.0f;  // the targets of x = 7..9 disagree
    }
  const CMatrix<unsigned char> mask = occlusionMask(forward, backward);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      EXPECT_EQ(mask(x, y), (x >= 7 && x <= 9) || x + 3 > w - 1 ? 1 : 0) << x << "," << y;
  EXPECT_THROW(occlusionMask(forward, CTensor<float>(w, h + 1, 2)), std::invalid_argument);
}

// The whole chain with the library's flow on a small 10-frame sequence: two
// objects cross, one passes behind the other and comes out again.
TEST(SequenceTracker, TrellFlowTracksFollowTheTruth) {
  const tools::SceneSequence sequence({.width = 160, .height = 120, .frames = 10, .seed = 1});
  std::vector<Track> done;
  SequenceTracker tracker({}, [&](Track&& track) { done.push_back(std::move(track)); });
  {
    const tools::SilencedOutput quiet(true);
    for (int t = 0; t < sequence.frameCount(); ++t) tracker.addFrame(sequence.frame(t));
  }
  tracker.finish();
  const tools::TrackAccuracy a = tools::evaluateTracks(done, sequence, TrackerOptions{}.grid);
  EXPECT_LT(a.medianError, 1.0);
  EXPECT_LT(a.p95Error, 3.0);
  EXPECT_GE(a.minCoverage, 0.8) << "frame " << a.minCoverageFrame;
  EXPECT_EQ(a.uncoveredTracked, a.uncovered);
  EXPECT_GT(a.uncovered, 20);
  // Points that get hidden: their tracks end at once, but for a few on the
  // edges of the objects, where the flow's motion boundary is a pixel or two
  // off and the check cannot tell.
  EXPECT_GT(a.becameHidden, 50);
  EXPECT_LE(a.endedLate * 10, a.becameHidden);
}

}  // namespace
}  // namespace trl::track
