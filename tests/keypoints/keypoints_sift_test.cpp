#include "keypoints/keypoints_sift.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "device/parallel.h"
#include "keypoints/homography_fixture.h"
#include "support/stop_at_question.h"

using trl::keypoints::keypointMatches;
using trl::keypoints::keypointsAvailable;
using trl::keypoints::KeypointSettings;

namespace {

// Distances of the matches' points in the second image from where the truth puts them.
std::vector<double> errors(const HomographyPair& pair, const trl::matching::Correspondences& m) {
  std::vector<double> e;
  for (const auto& c : m) {
    double tx, ty;
    pair.truth(c.x1, c.y1, tx, ty);
    e.push_back(std::hypot(c.x2 - tx, c.y2 - ty));
  }
  return e;
}

double worstError(const HomographyPair& pair, const trl::matching::Correspondences& matches) {
  const std::vector<double> e = errors(pair, matches);
  return e.empty() ? 0 : *std::max_element(e.begin(), e.end());
}

size_t countAbove(const HomographyPair& pair, const trl::matching::Correspondences& m, double px) {
  const std::vector<double> e = errors(pair, m);
  return std::count_if(e.begin(), e.end(), [px](double v) { return v > px; });
}

}  // namespace

TEST(KeypointMatches, RightToAPixelUnderScaleAndRotation) {
  if (!keypointsAvailable()) GTEST_SKIP() << "built without OpenCV's features2d";
  const HomographyPair pair = homographyPair(320, 240);
  const auto matches = keypointMatches(pair.image1, pair.image2);
  ASSERT_GE(matches.size(), 100u);
  // The weak keypoints that the low default contrast threshold admits are localised a little
  // less well: a few are off by more than a pixel, none by more than two.
  EXPECT_LE(countAbove(pair, matches, 1.0), matches.size() / 100);
  EXPECT_LE(worstError(pair, matches), 2.0);
}

TEST(KeypointMatches, VettingDropsWhatTheRatioTestLetsThrough) {
  if (!keypointsAvailable()) GTEST_SKIP() << "built without OpenCV's features2d";
  const HomographyPair pair = homographyPair(320, 240);
  KeypointSettings loose;
  loose.ratio = 1.0f;  // every mutual best match, however ambiguous
  loose.neighbours = 0;
  const auto unvetted = keypointMatches(pair.image1, pair.image2, loose);
  loose.neighbours = 8;
  const auto vetted = keypointMatches(pair.image1, pair.image2, loose);
  EXPECT_GT(countAbove(pair, unvetted, 20.0), 5u);
  EXPECT_EQ(countAbove(pair, vetted, 20.0), 0u);
  EXPECT_GE(vetted.size(), unvetted.size() * 8 / 10);
}

// The cap keeps the strongest keypoints: fewer matches, still right.
TEST(KeypointMatches, CapOnKeypointsPerImage) {
  if (!keypointsAvailable()) GTEST_SKIP() << "built without OpenCV's features2d";
  const HomographyPair pair = homographyPair(320, 240);
  KeypointSettings capped;
  capped.maxKeypointsPerMegapixel = 2000;  // 154 keypoints per image
  const auto matches = keypointMatches(pair.image1, pair.image2, capped);
  EXPECT_LE(matches.size(), 154u);
  EXPECT_GE(matches.size(), 20u);
  EXPECT_LT(matches.size(), keypointMatches(pair.image1, pair.image2).size() / 2);
  EXPECT_LE(worstError(pair, matches), 2.0);
}

// A search radius keeps every match within it on both axes; one that spans the image gives the
// unrestricted search's matches, bit for bit.
TEST(KeypointMatches, SearchRadiusBoundsTheMatches) {
  if (!keypointsAvailable()) GTEST_SKIP() << "built without OpenCV's features2d";
  const HomographyPair pair = homographyPair(320, 240);
  const auto everywhere = keypointMatches(pair.image1, pair.image2);
  KeypointSettings settings;
  settings.searchRadius = 320;
  const auto spanning = keypointMatches(pair.image1, pair.image2, settings);
  ASSERT_EQ(spanning.size(), everywhere.size());
  EXPECT_EQ(0, std::memcmp(spanning.data(), everywhere.data(),
                           everywhere.size() * sizeof(everywhere[0])));
  settings.searchRadius = 12;
  const auto near = keypointMatches(pair.image1, pair.image2, settings);
  ASSERT_FALSE(near.empty());
  EXPECT_LT(near.size(), everywhere.size());
  for (const auto& m : near) {
    EXPECT_LE(std::fabs(m.x2 - m.x1), 12.0f);
    EXPECT_LE(std::fabs(m.y2 - m.y1), 12.0f);
  }
  settings.searchRadius = -1;
  EXPECT_THROW(keypointMatches(pair.image1, pair.image2, settings), std::invalid_argument);
}

TEST(KeypointMatches, SameMatchesForOneAndManyThreads) {
  if (!keypointsAvailable()) GTEST_SKIP() << "built without OpenCV's features2d";
  const HomographyPair pair = homographyPair(200, 160);
  trl::matching::Correspondences one, many;
  {
    trl::device::ScopedThreadCount threads(1);
    one = keypointMatches(pair.image1, pair.image2);
  }
  {
    trl::device::ScopedThreadCount threads(7);
    many = keypointMatches(pair.image1, pair.image2);
  }
  ASSERT_EQ(one.size(), many.size());
  ASSERT_FALSE(one.empty());
  EXPECT_EQ(0, std::memcmp(one.data(), many.data(), one.size() * sizeof(one[0])));
}

bool sameMatches(const trl::matching::Correspondences& a, const trl::matching::Correspondences& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0);
}

// Both directions from one detection are the two one-way calls, bit for bit: the ratio test
// and the mutual check each read the search of their own direction. Without the mutual check
// and with the ratio test off, the directions differ, which a mix-up of the two searches shows.
TEST(KeypointMatches, BothWaysAreTheTwoOneWayCalls) {
  if (!keypointsAvailable()) GTEST_SKIP() << "built without OpenCV's features2d";
  const HomographyPair pair = homographyPair(200, 160);
  KeypointSettings oneSided;
  oneSided.mutualCheck = false;
  oneSided.ratio = 1.0f;
  for (const KeypointSettings& settings : {KeypointSettings{}, oneSided}) {
    const auto both = trl::keypoints::keypointMatchesBothWays(pair.image1, pair.image2, settings);
    ASSERT_FALSE(both.forward.empty());
    EXPECT_TRUE(sameMatches(both.forward, keypointMatches(pair.image1, pair.image2, settings)));
    EXPECT_TRUE(sameMatches(both.backward, keypointMatches(pair.image2, pair.image1, settings)));
  }
  const CTensor<float> blank(64, 48, 3, 128.0f);
  EXPECT_TRUE(trl::keypoints::keypointMatchesBothWays(blank, blank).backward.empty());
}

TEST(KeypointMatches, RefusesBadInputAndSaysWhenUnavailable) {
  const HomographyPair pair = homographyPair(64, 48);
  if (!keypointsAvailable()) {
    try {
      keypointMatches(pair.image1, pair.image2);
      FAIL() << "no error without features2d";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("needs OpenCV's features2d"), std::string::npos);
    }
    return;
  }
  const CTensor<float> smaller(63, 48, 3, 0.0f), grey(64, 48, 1, 0.0f);
  EXPECT_THROW(keypointMatches(pair.image1, smaller), std::invalid_argument);
  EXPECT_THROW(keypointMatches(grey, grey), std::invalid_argument);
  struct Case {
    const char* what;
    KeypointSettings settings;
  };
  Case cases[4];
  cases[0] = {"ratio 0", {}};
  cases[0].settings.ratio = 0;
  cases[1] = {"ratio above 1", {}};
  cases[1].settings.ratio = 1.5f;
  cases[2] = {"negative tolerance", {}};
  cases[2].settings.tolerancePx = -1;
  cases[3] = {"NaN contrast", {}};
  cases[3].settings.contrastThreshold = NAN;
  for (const Case& c : cases)
    EXPECT_THROW(keypointMatches(pair.image1, pair.image2, c.settings), std::invalid_argument)
        << c.what;
  // A blank pair has no keypoints: no matches, no error.
  const CTensor<float> blank(64, 48, 3, 128.0f);
  EXPECT_TRUE(keypointMatches(blank, blank).empty());
}

// A stop request reaches the stage while SIFT runs inside OpenCV, where nothing can interrupt
// it: a request set from the start ends the call with Stopped at its first question, with the
// detection still running aside. The detection left behind is waited for by the next call,
// whose matches, with a request that is never set, are those of a call without one.
TEST(KeypointMatches, AStopEndsTheStageAtOnceAndLaterCallsGiveTheSameMatches) {
  if (!keypointsAvailable()) GTEST_SKIP() << "built without OpenCV's features2d";
  const HomographyPair pair = homographyPair(320, 240);
  const auto unwatched = trl::keypoints::keypointMatchesBothWays(pair.image1, pair.image2);
  ASSERT_FALSE(unwatched.forward.empty());
  for (int attempt = 0; attempt < 3; ++attempt) {
    StopAtQuestion token(1);
    const trl::device::ScopedWorkContext stops(token);
    EXPECT_THROW(trl::keypoints::keypointMatchesBothWays(pair.image1, pair.image2),
                 trl::device::Stopped);
    EXPECT_EQ(token.asked.load(), 1);
  }
  StopAtQuestion never(0);
  const trl::device::ScopedWorkContext watched(never);
  const auto both = trl::keypoints::keypointMatchesBothWays(pair.image1, pair.image2);
  EXPECT_GT(never.asked.load(), 1);  // the detection was watched, then the searches' chunks
  EXPECT_TRUE(sameMatches(both.forward, unwatched.forward));
  EXPECT_TRUE(sameMatches(both.backward, unwatched.backward));
}
