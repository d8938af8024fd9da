// Choosing between candidate flows by their warping error: the candidate that explains the
// motion wins where it does, the first wins unless another beats it by the margin.
#include "interpolate/interpolate_choose.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

namespace {

using trl::interpolate::chooseByWarpError;
using trl::interpolate::ChooseSettings;

// A textured image and the same moved right by `shift` pixels on its left half only.
struct Pair {
  CTensor<float> image1, image2;
};
Pair leftHalfMoved(int width, int height, int shift) {
  std::mt19937 random(3);
  std::uniform_real_distribution<float> grey(0.0f, 255.0f);
  Pair p{CTensor<float>(width, height, 3), CTensor<float>(width, height, 3)};
  for (int i = 0; i < p.image1.size(); ++i) p.image1.data()[i] = grey(random);
  p.image2 = p.image1;
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < height; ++y)
      for (int x = shift; x < width / 2; ++x) p.image2(x, y, c) = p.image1(x - shift, y, c);
  return p;
}

CTensor<float> translation(int width, int height, float u) {
  CTensor<float> f(width, height, 2, 0.0f);
  for (int i = 0; i < f.planeSize(); ++i) f.plane(0)[i] = u;
  return f;
}

TEST(ChooseByWarpError, EachPixelKeepsTheCandidateThatExplainsItsMotion) {
  constexpr int kWidth = 61, kHeight = 37, kShift = 3;
  const Pair p = leftHalfMoved(kWidth, kHeight, kShift);
  const CTensor<float> still = translation(kWidth, kHeight, 0.0f);
  const CTensor<float> moving = translation(kWidth, kHeight, float(kShift));
  const CTensor<float> chosen = chooseByWarpError(p.image1, p.image2, {&still, &moving});
  // Away from the seam and the borders (the window and the shift), the truth is found.
  for (int y = 4; y < kHeight - 4; ++y) {
    for (int x = 4; x < kWidth / 2 - 8; ++x) ASSERT_EQ(chosen(x, y, 0), float(kShift)) << x;
    for (int x = kWidth / 2 + 4; x < kWidth - 4; ++x) ASSERT_EQ(chosen(x, y, 0), 0.0f) << x;
  }
  // A margin larger than any error keeps the first candidate everywhere.
  const CTensor<float> first =
      chooseByWarpError(p.image1, p.image2, {&still, &moving}, ChooseSettings{3, 1000.0f});
  for (int i = 0; i < first.size(); ++i) ASSERT_EQ(first.data()[i], 0.0f);
}

TEST(ChooseByWarpError, InconsistentInputsAreRefused) {
  const Pair p = leftHalfMoved(31, 29, 2);
  const CTensor<float> good = translation(31, 29, 0.0f), small = translation(30, 29, 0.0f);
  EXPECT_THROW(chooseByWarpError(p.image1, p.image2, {}), std::invalid_argument);
  EXPECT_THROW(chooseByWarpError(p.image1, p.image2, {&good, &small}), std::invalid_argument);
  EXPECT_THROW(chooseByWarpError(p.image1, CTensor<float>(31, 28, 3), {&good}),
               std::invalid_argument);
}

}  // namespace
