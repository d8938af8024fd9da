#include "track/tracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <vector>

#include "scene/scene.h"
#include "scene/track_eval.h"
#include "track/structure_tensor.h"

namespace trl::track {
namespace {

CTensor<float> constantFlow(int w, int h, float u, float v) {
  CTensor<float> flow(w, h, 2);
  std::fill_n(flow.plane(0), flow.planeSize(), u);
  std::fill_n(flow.plane(1), flow.planeSize(), v);
  return flow;
}

// A textured frame of the scene sequence, cut to w x h.
CTensor<float> texturedFrame(int w, int h) {
  return tools::SceneSequence({.width = w, .height = h, .frames = 2, .seed = 4}).frame(0);
}

struct Collected {
  std::vector<Track> tracks;
  TrackSink sink() {
    return [this](Track&& t) { tracks.push_back(std::move(t)); };
  }
};

TEST(TrackerSampling, BilinearIsExactOnAffinePlanesAndClampsAtTheBorder) {
  const int w = 7, h = 5;
  std::vector<float> plane(w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) plane[y * w + x] = 2.0f * x - 3.0f * y + 1.0f;
  EXPECT_FLOAT_EQ(sampleBilinear(plane.data(), w, h, 2.25f, 1.5f), 2 * 2.25f - 3 * 1.5f + 1);
  EXPECT_FLOAT_EQ(sampleBilinear(plane.data(), w, h, 6.0f, 4.0f), 2 * 6 - 3 * 4 + 1);
  EXPECT_FLOAT_EQ(sampleBilinear(plane.data(), w, h, -3.0f, 9.0f), 2 * 0 - 3 * 4 + 1);
  EXPECT_FLOAT_EQ(sampleBilinear(plane.data(), w, h, 6.5f, 0.5f), 2 * 6 - 3 * 0.5f + 1);
}

TEST(TrackerRules, ForwardBackwardCheckAtItsThreshold) {
  struct Case {
    float u, v, ub, vb;
    bool consistent;
  } cases[] = {
      {0, 0, 0, 0, true},            // no motion
      {10, 0, -10, 0, true},         // exact inverse
      {0, 0, 0.7f, 0, true},         // 0.49 <= 0.01 * 0.49 + 0.5
      {0, 0, 0.72f, 0, false},       // 0.5184 > 0.0052 + 0.5
      {30, 0, -28, 0, true},         // 4 <= 0.01 * 1684 + 0.5
      {30, 0, -25, 0, false},        // 25 > 0.01 * 1525 + 0.5
      {5, 5, -5, -5 + 0.71f, true},  // 0.5041 <= 0.01 * 93.4 + 0.5
      {5, 5, 5, 5, false},           // the same direction twice
  };
  for (const Case& c : cases)
    EXPECT_EQ(consistent(c.u, c.v, c.ub, c.vb, 0.01f, 0.5f), c.consistent)
        << c.u << "," << c.v << " / " << c.ub << "," << c.vb;
}

TEST(TrackerRules, FlowGradientEnergyOfALinearField) {
  CTensor<float> flow(9, 6, 2);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 9; ++x) {
      flow(x, y, 0) = 0.5f * x;
      flow(x, y, 1) = -0.25f * y + 0.1f * x;
    }
  const CMatrix<float> e = flowGradientEnergy(flow);
  for (const auto& [x, y] : {std::pair{0, 0}, {4, 3}, {8, 5}})
    EXPECT_NEAR(e(x, y), 0.25f + 0.0625f + 0.01f, 1e-6f) << x << "," << y;
}

TEST(TrackerSeeding, OnlyWhereTheImageHasStructure) {
  // Left half textured, right half flat grey: seeds at cell centres, one per
  // cell, in the left half (and the column of cells beside it, which sees
  // the edge within the structure tensor's reach), none further right.
  const int w = 64, h = 40, grid = 8;
  CTensor<float> frame = texturedFrame(w, h);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < h; ++y)
      for (int x = w / 2; x < w; ++x) frame(x, y, c) = 128.0f;
  Tracker tracker({.grid = grid}, [](Track&&) {});
  tracker.start(frame);
  int left = 0;
  for (const Track& t : tracker.liveTracks()) {
    const TrackPoint p = t.points.front();
    EXPECT_LT(p.x, w / 2 + grid) << p.x << "," << p.y;
    EXPECT_EQ(static_cast<int>(p.x) % grid, 3);
    EXPECT_EQ(static_cast<int>(p.y) % grid, 3);
    left += 1;
  }
  EXPECT_GE(left, (w / 2 / grid) * (h / grid) - 2);  // a cell beside the edge may be too smooth
  EXPECT_LE(left, (w / 2 / grid + 1) * (h / grid));

  Tracker flat({}, [](Track&&) {});
  flat.start(CTensor<float>(w, h, 3, 50.0f));
  EXPECT_TRUE(flat.liveTracks().empty());
}

// One pair through the tracker on a textured 48 x 32 frame, with the
// forward and backward flows a case builds.
struct RuleCase {
  const char* name;
  std::function<void(CTensor<float>& forward, CTensor<float>& backward)> flows;
  // Expected: which rule ends the track seeded at (x, y), or none.
  int x, y;
  long long TrackerCounts::*reason;
};

class TrackerEnding : public testing::TestWithParam<RuleCase> {};

TEST_P(TrackerEnding, TheRightRuleEndsTheTrackAtItsLastGoodPoint) {
  const RuleCase& c = GetParam();
  const int w = 48, h = 32;
  const CTensor<float> frame = texturedFrame(w, h);
  CTensor<float> forward = constantFlow(w, h, 0, 0), backward = constantFlow(w, h, 0, 0);
  c.flows(forward, backward);
  Collected ended;
  Tracker tracker({}, ended.sink());
  tracker.start(frame);
  tracker.advance(forward, backward, frame);
  const auto seededAt = [&](const Track& t) {
    return t.points.front().x == c.x && t.points.front().y == c.y && t.firstFrame == 0;
  };
  const Track* found = nullptr;
  bool alive = false;
  for (const Track& t : ended.tracks)
    if (seededAt(t)) found = &t;
  for (const Track& t : tracker.liveTracks())
    if (seededAt(t)) found = &t, alive = true;
  ASSERT_NE(found, nullptr) << "no track seeded at " << c.x << "," << c.y;
  if (c.reason == nullptr) {
    EXPECT_TRUE(alive);
    ASSERT_EQ(found->points.size(), 2u);
    EXPECT_FLOAT_EQ(found->points[1].x, c.x + forward(c.x, c.y, 0));
    EXPECT_FLOAT_EQ(found->points[1].y, c.y + forward(c.x, c.y, 1));
  } else {
    EXPECT_FALSE(alive);
    EXPECT_EQ(found->points.size(), 1u);  // ends in frame 0
    EXPECT_GE(tracker.counts().*c.reason, 1);
  }
  const TrackerCounts& n = tracker.counts();
  EXPECT_EQ(static_cast<long long>(ended.tracks.size()),
            n.leftFrame + n.inconsistent + n.motionBoundary);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, TrackerEnding,
    testing::Values(
        RuleCase{"ConsistentTranslationLives",
                 [](CTensor<float>& f, CTensor<float>& b) {
                   f = constantFlow(48, 32, 2.5f, -1.25f);
                   b = constantFlow(48, 32, -2.5f, 1.25f);
                 },
                 19, 11, nullptr},
        RuleCase{"LeavesTheFrame",
                 [](CTensor<float>& f, CTensor<float>& b) {
                   f = constantFlow(48, 32, 5.0f, 0.0f);
                   b = constantFlow(48, 32, -5.0f, 0.0f);
                 },
                 43, 11, &TrackerCounts::leftFrame},
        RuleCase{"LandsOnTheLastPixelAndLives",
                 [](CTensor<float>& f, CTensor<float>& b) {
                   f = constantFlow(48, 32, 4.0f, 0.0f);
                   b = constantFlow(48, 32, -4.0f, 0.0f);
                 },
                 43, 11, nullptr},
        RuleCase{"BackwardFlowDisagrees",  // an occlusion: the point's target moves elsewhere
                 [](CTensor<float>& f, CTensor<float>& b) {
                   f = constantFlow(48, 32, 3.0f, 0.0f);
                   b = constantFlow(48, 32, -3.0f, 0.0f);
                   for (int y = 0; y < 32; ++y)
                     for (int x = 20; x < 26; ++x) b(x, y, 0) = 1.0f;
                 },
                 19, 11, &TrackerCounts::inconsistent},
        RuleCase{"MotionBoundary",  // the flow jumps by 2 px across x = 19.5, consistently
                 [](CTensor<float>& f, CTensor<float>& b) {
                   for (int y = 0; y < 32; ++y)
                     for (int x = 0; x < 48; ++x) {
                       f(x, y, 0) = x >= 20 ? 2.0f : 0.0f;
                       b(x, y, 0) = x >= 22 ? -2.0f : 0.0f;
                     }
                 },
                 19, 11, &TrackerCounts::motionBoundary},
        RuleCase{"SmoothZoomIsNoBoundary",  // |grad w|^2 = 2 * 0.02^2, far below 0.002
                 [](CTensor<float>& f, CTensor<float>& b) {
                   for (int y = 0; y < 32; ++y)
                     for (int x = 0; x < 48; ++x) {
                       f(x, y, 0) = 0.02f * (x - 24);
                       f(x, y, 1) = 0.02f * (y - 16);
                       b(x, y, 0) = -f(x, y, 0) / 1.02f;
                       b(x, y, 1) = -f(x, y, 1) / 1.02f;
                     }
                 },
                 35, 19, nullptr}),
    [](const testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

TEST(TrackerSeeding, CellsEmptiedByTheMotionAreSeededInTheNextFrame) {
  // Everything moves 12 px to the right: the tracks of the right border
  // leave, the left cells empty and are filled again with tracks that start
  // in frame 1, and no cell holds two new seeds.
  const int w = 64, h = 32, grid = 8;
  const CTensor<float> frame = texturedFrame(w, h);
  Collected ended;
  Tracker tracker({.grid = grid}, ended.sink());
  tracker.start(frame);
  const std::size_t seeded = tracker.liveTracks().size();
  tracker.advance(constantFlow(w, h, 12, 0), constantFlow(w, h, -12, 0), frame);
  EXPECT_GT(tracker.counts().leftFrame, 0);
  int fresh = 0;
  std::vector<int> perCell((w / grid) * (h / grid), 0);
  for (const Track& t : tracker.liveTracks()) {
    const TrackPoint p = t.points.back();
    ++perCell[(static_cast<int>(p.y) / grid) * (w / grid) + static_cast<int>(p.x) / grid];
    if (t.firstFrame == 1) {
      ++fresh;
      EXPECT_LT(p.x, 12 + grid) << "a new seed where a track already was";
    }
  }
  EXPECT_GT(fresh, 0);
  for (int n : perCell) EXPECT_LE(n, 1);
  EXPECT_EQ(tracker.liveTracks().size() + ended.tracks.size(),
            seeded + static_cast<std::size_t>(fresh));
}

TEST(TrackerErrors, BadOptionsAndMismatchedFlowsAreRefused) {
  const auto bad = [](TrackerOptions o) {
    EXPECT_THROW(Tracker(o, [](Track&&) {}), std::invalid_argument);
  };
  bad({.grid = 0});
  bad({.structure = -1});
  bad({.consistencyRelative = NAN});
  bad({.consistencyAbsolute = INFINITY});
  bad({.boundaryRelative = -0.5f});
  bad({.boundaryAbsolute = NAN});

  const CTensor<float> frame = texturedFrame(40, 30);
  Tracker tracker({}, [](Track&&) {});
  EXPECT_THROW(tracker.advance(constantFlow(40, 30, 0, 0), constantFlow(40, 30, 0, 0), frame),
               std::logic_error);
  tracker.start(frame);
  const std::vector<Track> before = tracker.liveTracks();
  EXPECT_THROW(tracker.advance(constantFlow(41, 30, 0, 0), constantFlow(40, 30, 0, 0), frame),
               std::invalid_argument);
  EXPECT_THROW(tracker.advance(constantFlow(40, 30, 0, 0), CTensor<float>(40, 30, 3), frame),
               std::invalid_argument);
  EXPECT_THROW(tracker.advance(constantFlow(40, 30, 0, 0), constantFlow(40, 30, 0, 0),
                               texturedFrame(40, 31)),
               std::invalid_argument);
  EXPECT_EQ(tracker.liveTracks(), before);
  EXPECT_EQ(tracker.frameCount(), 1);
}

// Regression: a sink that threw partway left moved-from tracks (no points) among the live ones,
// and the next advance read points.back() of an empty vector. Now every track reaches the
// sink exactly once, in the order of a sink that never fails, and the tracker stays whole.
TEST(TrackerErrors, AThrowingSinkLosesNoTrackAndLeavesTheTrackerWhole) {
  const int w = 64, h = 32;
  const CTensor<float> frame = texturedFrame(w, h);
  const CTensor<float> right = constantFlow(w, h, 12, 0), back = constantFlow(w, h, -12, 0);
  auto run = [&](TrackSink sink, bool retry) -> TrackerCounts {
    Tracker tracker({.grid = 8}, std::move(sink));
    tracker.start(frame);
    for (int step = 0; step < 3; ++step) {
      try {
        tracker.advance(right, back, frame);
      } catch (const std::runtime_error&) {
        EXPECT_TRUE(retry);
      }
      for (const Track& t : tracker.liveTracks()) EXPECT_FALSE(t.points.empty());
    }
    for (bool done = false; !done;) {
      try {
        tracker.finish();
        done = true;
      } catch (const std::runtime_error&) {
        EXPECT_TRUE(retry);
      }
    }
    return tracker.counts();
  };
  Collected plain;
  const TrackerCounts expected = run(plain.sink(), false);
  ASSERT_GT(plain.tracks.size(), 3u);

  std::vector<Track> taken;
  int calls = 0;
  const TrackerCounts counts = run(
      [&](Track&& t) {
        if (++calls % 3 == 0) throw std::runtime_error("sink full");
        taken.push_back(std::move(t));
      },
      true);
  EXPECT_EQ(taken, plain.tracks);
  EXPECT_EQ(counts.seeded, expected.seeded);
  EXPECT_EQ(counts.leftFrame, expected.leftFrame);
  EXPECT_EQ(counts.reachedEnd, expected.reachedEnd);
}

// With the sequence's true motion the rules are exact: tracks follow the truth
// to the bit of float arithmetic, every track whose point gets hidden ends in
// the frame before, and every textured cell is covered in every frame.
TEST(TrackerSequence, TrueMotionGivesExactTracksAndEndings) {
  const tools::SceneSequence sequence({.width = 128, .height = 96, .frames = 8, .seed = 2});
  Collected done;
  Tracker tracker({}, done.sink());
  tracker.start(sequence.frame(0));
  for (int t = 0; t + 1 < sequence.frameCount(); ++t)
    tracker.advance(sequence.motion(t, t + 1), sequence.motion(t + 1, t), sequence.frame(t + 1));
  const std::size_t live = tracker.liveTracks().size();
  tracker.finish();
  EXPECT_EQ(tracker.counts().reachedEnd, static_cast<long long>(live));
  const tools::TrackAccuracy a = tools::evaluateTracks(done.tracks, sequence, 8);
  EXPECT_EQ(a.tracks, tracker.counts().seeded);
  EXPECT_LT(a.p95Error, 0.01);
  EXPECT_GT(a.becameHidden, 20);
  EXPECT_EQ(a.endedLate, 0);
  EXPECT_GT(a.minCoverage, 0.95);
  EXPECT_GT(a.uncovered, 10);
  EXPECT_EQ(a.uncoveredTracked, a.uncovered);
}

}  // namespace
}  // namespace trl::track
