/*
 * Checks how selectMatches combines keypoint matches with denser descriptor matches, and how
 * vettedMatches does when it gets only the images and the descriptor matches. Most inputs are
 * synthetic: gridMatches lays out points in the first image, truth() gives their targets, and a
 * fixed offset makes a region wrong on purpose. The result is then counted per region with
 * countIn, which looks only at positions in the first image. Several checks rely on the output
 * order, with the keypoint matches first and the surviving descriptor matches after them.
 */
#include "keypoints/keypoints_select.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "device/parallel.h"
#include "keypoints/homography_fixture.h"

using trl::keypoints::SelectionSettings;
using trl::keypoints::selectMatches;
using trl::matching::Correspondence;
using trl::matching::Correspondences;

namespace {

// Half-open: x1 and y1 lie outside, so a grid started at x0, y0 and stopped before x1, y1 is
// counted completely by holds(), and boxes that share an edge share no point.
struct Box {
  int x0, y0, x1, y1;
  bool holds(float x, float y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

// Matches at the points of a grid inside `box`, each the truth plus (errX, errY); `rounded`
// gives integer targets, as trell's descriptor matches have.
Correspondences gridMatches(const HomographyPair& pair, Box box, int step, double errX, double errY,
                            bool rounded) {
  Correspondences out;
  for (int y = box.y0; y < box.y1; y += step)
    for (int x = box.x0; x < box.x1; x += step) {
      double tx, ty;
      pair.truth(x, y, tx, ty);
      tx += errX, ty += errY;
      // Rounding moves a target by at most half a pixel per axis, about 0.71 px in all, so even a
      // right descriptor match is slightly off the truth.
      if (rounded) tx = std::round(tx), ty = std::round(ty);
      out.push_back({float(x), float(y), float(tx), float(ty), 1.0f});
    }
  return out;
}

// How many of `matches` lie in `box`.
size_t countIn(const Correspondences& matches, Box box) {
  size_t n = 0;
  // holds() adds 0 or 1; the target in the second image plays no part.
  for (const auto& m : matches) n += box.holds(m.x1, m.y1);
  return n;
}

}  // namespace

// Descriptor matches of the 320 x 240 pair, each region's wrong ones offset consistently
// (so they would pass a forward-backward check and agree with each other); keypoint
// matches right in the left two thirds, wrong in one corner, none on the right.
TEST(MatchSelection, KeypointsOutvoteAConsistentlyWrongRegionAndLoseWhereTheyAreWrong) {
  const HomographyPair pair = homographyPair(320, 240);
  const Box keypointArea{16, 16, 210, 224}, wrongKeypoints{16, 16, 80, 80};
  Correspondences keypoints = gridMatches(pair, keypointArea, 23, 0, 0, false);
  // The grid starts at 16 with step 23, so the columns and rows 16, 39 and 62 fall in the corner:
  // nine keypoints, each about 25 px off.
  for (auto& k : keypoints)
    if (wrongKeypoints.holds(k.x1, k.y1)) k.x2 += 21, k.y2 += 14;

  struct Region {
    const char* what;
    Box box;
    double errX, errY;
    double keptShareMin, keptShareMax;
  };
  // The boxes do not overlap, so each descriptor match counts for one region only. The last box
  // begins 100 px right of the last keypoint column (x = 200), which is why its wrong matches are
  // expected to stay.
  const Region regions[] = {
      {"right, beside right keypoints", {100, 100, 200, 220}, 0, 0, 0.98, 1.0},
      {"consistently wrong, among right keypoints", {90, 20, 200, 90}, 26, -17, 0.0, 0.05},
      {"right, among wrong keypoints", {24, 24, 72, 72}, 0, 0, 0.9, 1.0},
      {"wrong, no keypoint near: unchallenged", {300, 20, 320, 220}, 30, 30, 1.0, 1.0},
  };
  Correspondences descriptors;
  for (const Region& r : regions) {
    const Correspondences m = gridMatches(pair, r.box, 4, r.errX, r.errY, true);
    descriptors.insert(descriptors.end(), m.begin(), m.end());
  }
  SelectionSettings local;
  local.planes.maxPlanes = 0;  // the local motions alone (planes: the next test)
  const Correspondences chosen =
      selectMatches(pair.image1, pair.image2, keypoints, descriptors, local);
  // The comparison and the iterator below read keypoints.size() elements of chosen, so a shorter
  // result has to end the test here.
  ASSERT_GE(chosen.size(), keypoints.size());
  EXPECT_EQ(0,
            std::memcmp(chosen.data(), keypoints.data(), keypoints.size() * sizeof(keypoints[0])))
      << "every keypoint match comes first, unchanged";
  const Correspondences kept(chosen.begin() + keypoints.size(), chosen.end());
  for (const Region& r : regions) {
    // The source points depend on the box and the step alone, so a grid without error gives the
    // number of matches that went in, whatever the region's offset.
    const double share =
        double(countIn(kept, r.box)) / gridMatches(pair, r.box, 4, 0, 0, true).size();
    EXPECT_GE(share, r.keptShareMin) << r.what;
    EXPECT_LE(share, r.keptShareMax) << r.what;
  }
}

// Keypoints too sparse to vouch locally (none within the support radius of another) still
// vet through the plane their homography describes, within its outline and margin only.
TEST(MatchSelection, SparseKeypointsVetThroughTheirPlane) {
  const HomographyPair pair = homographyPair(320, 240);
  // Step 45 gives columns and rows 20, 65, 110, 155 and 200: 25 keypoints, each 45 px from the
  // next and so beyond the support radius of 20 set below.
  const Correspondences keypoints = gridMatches(pair, {20, 20, 220, 220}, 45, 0, 0, false);
  const Box wrongInside{60, 60, 180, 180}, rightInside{190, 20, 230, 220},
      wrongOutside{280, 20, 320, 220};
  Correspondences descriptors = gridMatches(pair, wrongInside, 4, -22, 19, true);
  for (Box b : {rightInside, wrongOutside}) {
    // Only wrongOutside starts at x = 280, so it alone gets the 25 px offset. It lies 80 px right
    // of the last keypoint column, well past the margin of 24.
    const Correspondences m = gridMatches(pair, b, 4, b.x0 == 280 ? 25 : 0, 0, true);
    descriptors.insert(descriptors.end(), m.begin(), m.end());
  }
  SelectionSettings settings;
  settings.supportRadius = 20;
  settings.planeMargin = 24;
  const Correspondences chosen =
      selectMatches(pair.image1, pair.image2, keypoints, descriptors, settings);
  // Chosen also holds the keypoints, so equal counts mean that no wrong descriptor match survived
  // inside the outline.
  EXPECT_EQ(countIn(chosen, wrongInside), countIn(keypoints, wrongInside));
  EXPECT_EQ(countIn(chosen, rightInside) - countIn(keypoints, rightInside),
            countIn(descriptors, rightInside));
  EXPECT_EQ(countIn(chosen, wrongOutside), countIn(descriptors, wrongOutside));
  // Without planes nothing vouches for or against these matches and all are kept, which shows that
  // the drop above came from the plane.
  settings.planes.maxPlanes = 0;
  EXPECT_EQ(selectMatches(pair.image1, pair.image2, keypoints, descriptors, settings).size(),
            keypoints.size() + descriptors.size());
}

TEST(MatchSelection, SameSetForOneAndManyThreads) {
  const HomographyPair pair = homographyPair(160, 120);
  const Correspondences keypoints = gridMatches(pair, {8, 8, 150, 110}, 17, 0, 0, false);
  Correspondences descriptors = gridMatches(pair, {4, 4, 156, 116}, 4, 0, 0, true);
  // Every third match is moved by 9 to 19 px, so that vetting has something to drop.
  for (size_t i = 0; i < descriptors.size(); i += 3) descriptors[i].x2 += 9 + i % 11;
  Correspondences one, many;
  {
    trl::device::ScopedThreadCount threads(1);
    one = selectMatches(pair.image1, pair.image2, keypoints, descriptors);
  }
  {
    trl::device::ScopedThreadCount threads(6);
    many = selectMatches(pair.image1, pair.image2, keypoints, descriptors);
  }
  ASSERT_EQ(one.size(), many.size());
  // Guards against a trivial pass: two runs that both kept everything would also be equal.
  EXPECT_LT(one.size(), keypoints.size() + descriptors.size());
  EXPECT_EQ(0, std::memcmp(one.data(), many.data(), one.size() * sizeof(one[0])));
}

TEST(MatchSelection, RefusesBadSettingsAndImages) {
  const HomographyPair pair = homographyPair(64, 48);
  struct Case {
    const char* what;
    void (*spoil)(SelectionSettings&);
  };
  const Case cases[] = {
      {"minSupport 2", [](SelectionSettings& s) { s.minSupport = 2; }},
      {"support below minSupport", [](SelectionSettings& s) { s.support = 3; }},
      {"negative radius", [](SelectionSettings& s) { s.supportRadius = -1; }},
      {"NaN tolerance", [](SelectionSettings& s) { s.agreePx = NAN; }},
      {"patch radius 0", [](SelectionSettings& s) { s.patchRadius = 0; }},
      {"planes of 3 inliers", [](SelectionSettings& s) { s.planes.minInliers = 3; }},
      {"negative plane margin", [](SelectionSettings& s) { s.planeMargin = -1; }},
      {"bad keypoint ratio", [](SelectionSettings& s) { s.keypoints.ratio = 2; }},
  };
  for (const Case& c : cases) {
    SelectionSettings s;
    c.spoil(s);
    // The match lists are empty, so the exception must come from checking the settings and not
    // from any match. Each case starts from the defaults with one value spoilt.
    EXPECT_THROW(selectMatches(pair.image1, pair.image2, {}, {}, s), std::invalid_argument)
        << c.what;
  }
  const CTensor<float> smaller(64, 47, 3, 0.0f);
  EXPECT_THROW(selectMatches(pair.image1, smaller, {}, {}), std::invalid_argument);
  // Descriptor matches without a usable position are dropped, whatever the keypoints say.
  const Correspondences keypoints = gridMatches(pair, {4, 4, 60, 44}, 9, 0, 0, false);
  const Correspondences broken = {
      {NAN, 10, 12, 10, 1}, {10, 10, INFINITY, 10, 1}, {20, 20, 25, 20, 1}};
  const Correspondences chosen = selectMatches(pair.image1, pair.image2, keypoints, broken);
  // The third broken match has finite coordinates and may stay or go; only the NaN in x1 and the
  // infinity in x2 must not come through.
  for (size_t i = keypoints.size(); i < chosen.size(); ++i)
    EXPECT_TRUE(std::isfinite(chosen[i].x1) && std::isfinite(chosen[i].x2));
}

TEST(VettedMatches, KeypointsAndDescriptorsTogetherUnderAStrongViewpointChange) {
  const HomographyPair pair = homographyPair(320, 240);
  // Descriptor matches that ignore the rotation and the scale: right at the centre only.
  Correspondences descriptors;
  for (int y = 12; y < 228; y += 4)
    for (int x = 12; x < 308; x += 4) {
      double tx, ty;
      pair.truth(160, 120, tx, ty);
      // The centre maps to (172, 112), so every match moves by (12, -8). With scale 0.7 and 25
      // degrees the error grows by about 0.47 px per pixel from the centre, leaving aside the
      // slight perspective, and passes 8 px at a distance of about 17.
      descriptors.push_back({float(x), float(y), float(x + std::round(tx - 160)),
                             float(y + std::round(ty - 120)), 1.0f});
    }
  if (!trl::keypoints::keypointsAvailable()) {
    EXPECT_THROW(trl::keypoints::vettedMatches(pair.image1, pair.image2, descriptors),
                 std::runtime_error);
    return;
  }
  const Correspondences chosen =
      trl::keypoints::vettedMatches(pair.image1, pair.image2, descriptors);
  size_t wrong = 0, wrongIn = 0;
  for (const auto& m : descriptors) {
    double tx, ty;
    pair.truth(m.x1, m.y1, tx, ty);
    wrongIn += std::hypot(m.x2 - tx, m.y2 - ty) > 8;
  }
  for (const auto& m : chosen) {
    double tx, ty;
    pair.truth(m.x1, m.y1, tx, ty);
    wrong += std::hypot(m.x2 - tx, m.y2 - ty) > 8;
  }
  EXPECT_GT(wrongIn, descriptors.size() / 2);
  // The integer division makes this fail for fewer than 20 chosen matches as well, so an empty
  // result cannot pass.
  EXPECT_LT(wrong, chosen.size() / 20) << "of " << chosen.size() << " chosen";
}
