#include "keypoints/keypoints_sift.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "device/parallel.h"
#include "keypoints/homography_fixture.h"

using trl::keypoints::keypointMatches;
using trl::keypoints::keypointsAvailable;
using trl::keypoints::KeypointSettings;

namespace {

// Largest distance of a match's point in the second image from where the truth puts it.
double worstError(const HomographyPair& pair, const trl::matching::Correspondences& matches) {
  double worst = 0;
  for (const auto& m : matches) {
    double tx, ty;
    pair.truth(m.x1, m.y1, tx, ty);
    worst = std::max(worst, std::hypot(m.x2 - tx, m.y2 - ty));
  }
  return worst;
}

}  // namespace

TEST(KeypointMatches, RightToAPixelUnderScaleAndRotation) {
  if (!keypointsAvailable()) GTEST_SKIP() << "built without OpenCV's features2d";
  const HomographyPair pair = homographyPair(320, 240);
  const auto matches = keypointMatches(pair.image1, pair.image2);
  EXPECT_GE(matches.size(), 60u);
  EXPECT_LE(worstError(pair, matches), 1.0);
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
  EXPECT_GT(worstError(pair, unvetted), 20.0);
  EXPECT_LT(vetted.size(), unvetted.size());
  EXPECT_LE(worstError(pair, vetted), 1.0);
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
