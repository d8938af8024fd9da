// Host fixed-point iteration: the system layout of the pure smoothness term, the match weight
// at an exact match, the smoothness weights of constant and ramp flows, the printed lines, a
// small translation recovered on one level, and 1 thread against several bit for bit.
#include "flow/COpticFlowPart_fixedpoint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "device/parallel.h"
#include "flow/COpticFlowPart.h"
#include "scene/scene.h"

namespace {

using trl::flow::kNeighbourPlanes;

CTensor<float> randomTensor(int w, int h, int z, float lo, float hi, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  CTensor<float> t(w, h, z);
  for (int i = 0; i < t.size(); ++i) t[i] = dist(rng);
  return t;
}

// One channel of a scene image as a single-channel tensor, for cheap one-level solves.
struct Level {
  CTensor<float> image1, image2, flow;
  CTensor<float> matchU, matchV, matchWeight;
  CMatrix<float> mask;
  explicit Level(const trl::tools::Scene& s)
      : image1(s.image1),
        image2(s.image2),
        flow(s.image1.xSize(), s.image1.ySize(), 2, 0.0f),
        matchU(s.image1.xSize(), s.image1.ySize(), 1, 0.0f),
        matchV(s.image1.xSize(), s.image1.ySize(), 1, 0.0f),
        matchWeight(s.image1.xSize(), s.image1.ySize(), 1, 0.0f),
        mask(s.image1.xSize(), s.image1.ySize(), 1.0f) {}
  void solve(int outer, int inner, CMatrix<float>* extra = nullptr) {
    COpticFlow::nonlinearIteration(image1, image2, mask, matchU, matchV, matchWeight, flow, extra,
                                   30.0f, 300.0f, 5.0f, 0.0f, outer, inner, 1.85f, 0);
  }
};

TEST(FixedPointSystem, ZeroMaskWithoutMatchesIsThePureSmoothnessSystem) {
  const int w = 7, h = 5, n = w * h;
  const CTensor<float> image1 = randomTensor(w, h, 3, 0, 255, 1);
  const CTensor<float> warped = randomTensor(w, h, 3, 0, 255, 2);
  CTensor<float> flow = randomTensor(w, h, 2, -3, 3, 3);
  CTensor<float> increment = randomTensor(w, h, 2, -1, 1, 4);
  CTensor<float> dataTensor, gradTensor, differences;
  trl::flow::motionTensors(image1, warped, CMatrix<float>(w, h, 0.0f), dataTensor, gradTensor);
  for (int i = 0; i < dataTensor.size(); ++i) ASSERT_EQ(dataTensor[i] + gradTensor[i], 0.0f);
  trl::flow::neighbourDifferences(flow, differences);
  CMatrix<float> diffX, diffY;
  COpticFlow::diffusivity(flow, increment, diffX, diffY, nullptr, 0.0f);
  const CTensor<float> none(w, h, 1, 0.0f);

  std::vector<float> matrix(12 * n, NAN), rhs(2 * n, NAN);
  trl::flow::assembleSystem(dataTensor, gradTensor, differences, diffX, diffY, flow, increment,
                            none, none, none, 1.0f / 30.0f, 300.0f, 5.0f, matrix.data(),
                            rhs.data());

  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int i = y * w + x;
      SCOPED_TRACE("pixel " + std::to_string(x) + "," + std::to_string(y));
      // north, west, east, south: (exists, link weight, neighbour index)
      const struct {
        bool exists;
        float s;
        int j;
      } links[4] = {{y > 0, y > 0 ? diffY(x, y - 1) : 0, i - w},
                    {x > 0, x > 0 ? diffX(x - 1, y) : 0, i - 1},
                    {x + 1 < w, diffX(x, y), i + 1},
                    {y + 1 < h, diffY(x, y), i + w}};
      float sum = 0, r0 = 0, r1 = 0;
      for (int k = 0; k < 4; ++k) {
        const float expected = links[k].exists ? -links[k].s : 0.0f;
        EXPECT_EQ(matrix[(4 + 2 * k) * n + i], expected) << "link " << k;
        EXPECT_EQ(matrix[(5 + 2 * k) * n + i], expected) << "v copy of link " << k;
        if (!links[k].exists) continue;
        sum += links[k].s;
        r0 += links[k].s * (flow[links[k].j] - flow[i]);
        r1 += links[k].s * (flow[n + links[k].j] - flow[n + i]);
      }
      EXPECT_EQ(matrix[n + i], 0.0f);
      EXPECT_EQ(matrix[2 * n + i], 0.0f);
      EXPECT_FLOAT_EQ(matrix[i], sum);
      EXPECT_EQ(matrix[3 * n + i], matrix[i]);
      EXPECT_NEAR(rhs[i], r0, 1e-4f * sum);
      EXPECT_NEAR(rhs[n + i], r1, 1e-4f * sum);
    }
  }
}

TEST(FixedPointSystem, MatchAtTheCurrentFlowWeighsAThousandTimesItsConfidence) {
  // One pixel: no links, zero tensors; layer 0 sits exactly at u + du, layer 1 off by (3, 4),
  // layers 2 and 3 carry no weight (0 and negative).
  const float a = 1.0f / 30.0f, beta = 300.0f;
  CTensor<float> zero(1, 1, trl::flow::kTensorPlanes, 0.0f), differences;
  CTensor<float> flow(1, 1, 2), increment(1, 1, 2);
  flow[0] = 2.0f, flow[1] = -1.0f, increment[0] = 0.5f, increment[1] = 0.25f;
  trl::flow::neighbourDifferences(flow, differences);
  CTensor<float> mu(1, 1, 4), mv(1, 1, 4), mw(1, 1, 4);
  const float layers[4][3] = {{2.5f, -0.75f, 2.0f}, {5.5f, 3.25f, 1.0f}, {9, 9, 0}, {9, 9, -1}};
  for (int k = 0; k < 4; ++k) mu[k] = layers[k][0], mv[k] = layers[k][1], mw[k] = layers[k][2];
  CMatrix<float> diff(1, 1, 1000.0f);
  float matrix[12], rhs[2];
  trl::flow::assembleSystem(zero, zero, differences, diff, diff, flow, increment, mu, mv, mw, a,
                            beta, 5.0f, matrix, rhs);
  const double exact = double(a * beta * 2.0f) * 1000.0;
  const double far = double(a * beta * 1.0f) / 5.0;
  EXPECT_NEAR(matrix[0], exact + far, 1e-6 * exact);
  EXPECT_EQ(matrix[3], matrix[0]);
  // rhs = -sum w (u - u_k)
  EXPECT_NEAR(rhs[0], -(exact * (2.0 - 2.5) + far * (2.0 - 5.5)), 1e-5 * exact);
  EXPECT_NEAR(rhs[1], -(exact * (-1.0 + 0.75) + far * (-1.0 - 3.25)), 1e-5 * exact);
  for (int k = 4; k < 12; ++k) EXPECT_EQ(matrix[k], 0.0f);
}

TEST(Diffusivity, ConstantAndRampFlows) {
  const int w = 6, h = 4;
  CTensor<float> flow(w, h, 2), increment(w, h, 2, 0.0f);
  CMatrix<float> diffX, diffY;
  // Constant flow and increment: no gradient, so 1 / sqrt(1e-6) everywhere.
  flow.fill(2.5f);
  increment.fill(-0.5f);
  COpticFlow::diffusivity(flow, increment, diffX, diffY, nullptr, 0.0f);
  for (int i = 0; i < w * h; ++i) ASSERT_EQ(diffX[i], 1000.0f) << i;
  for (int i = 0; i < w * h; ++i) ASSERT_EQ(diffY[i], 1000.0f) << i;

  // v + dv = y: a unit step across every vertical link; the horizontal links see the mean of
  // the central differences along y, 0.5 on the mirrored first and last rows.
  increment.fill(0.0f);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) flow(x, y, 0) = 0.0f, flow(x, y, 1) = float(y);
  COpticFlow::diffusivity(flow, increment, diffX, diffY, nullptr, 0.0f);
  const float unit = float(1.0 / std::sqrt(1.0 + 1e-6));
  const float half = float(1.0 / std::sqrt(0.25 + 1e-6));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
      EXPECT_EQ(diffX(x, y), x == w - 1 ? 1000.0f : (y == 0 || y == h - 1) ? half : unit);
      EXPECT_EQ(diffY(x, y), y == h - 1 ? 1000.0f : unit);
    }
  }

  // The extra field adds extraWeight * M^2 to both weights' arguments and prints "DF".
  CMatrix<float> extra(w, h, 2.0f);
  testing::internal::CaptureStdout();
  COpticFlow::diffusivity(flow, increment, diffX, diffY, &extra, 0.75f);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "DF\n");
  EXPECT_EQ(diffX(0, 1), float(1.0 / std::sqrt(1.0 + 3.0 + 1e-6)));
  EXPECT_EQ(diffY(w - 1, h - 1), float(1.0 / std::sqrt(3.0 + 1e-6)));
}

TEST(NonlinearIteration, PrintsTheSizeAndLeavesTheFlowWithoutIterations) {
  Level level(trl::tools::makeTranslationScene(21, 13, 0.4, -0.3));
  level.flow.fill(1.5f);
  CMatrix<float> extra(21, 13, 0.0f);
  testing::internal::CaptureStdout();
  level.solve(0, 10, &extra);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "21x13 \n");
  for (int i = 0; i < level.flow.size(); ++i) ASSERT_EQ(level.flow[i], 1.5f);

  // With an extra field every fixed-point iteration prints "DF".
  testing::internal::CaptureStdout();
  level.solve(3, 2, &extra);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "21x13 \nDF\nDF\nDF\n");
}

TEST(NonlinearIteration, RecoversASubpixelTranslationOnOneLevel) {
  // The linearisation holds for motions well below a pixel: one level, no pyramid (0.023 here).
  const double dx = 0.4, dy = -0.3;
  Level level(trl::tools::makeTranslationScene(64, 48, dx, dy));
  const double before = setup_time;
  testing::internal::CaptureStdout();
  level.solve(5, 40);
  testing::internal::GetCapturedStdout();
  EXPECT_GE(setup_time, before);
  double error = 0;
  int count = 0;
  for (int y = 8; y < 40; ++y) {
    for (int x = 8; x < 56; ++x) {
      error += std::hypot(level.flow(x, y, 0) - dx, level.flow(x, y, 1) - dy);
      ++count;
    }
  }
  EXPECT_LT(error / count, 0.06) << "mean endpoint error in the interior";
}

TEST(NonlinearIteration, OneThreadAndSeveralGiveTheSameBits) {
  // 160 x 130 pixels: above the size from which the host loops run on the pool.
  const trl::tools::Scene scene = trl::tools::makeTranslationScene(160, 130, 0.6, 0.2);
  const int saved = trl::device::threadCount();
  std::vector<CTensor<float>> results;
  for (int threads : {1, 4}) {
    trl::device::setThreadCount(threads);
    Level level(scene);
    level.matchWeight(40, 40, 0) = 3.0f;
    level.matchU(40, 40, 0) = 1.0f;
    testing::internal::CaptureStdout();
    level.solve(2, 5);
    testing::internal::GetCapturedStdout();
    results.push_back(level.flow);
  }
  trl::device::setThreadCount(saved);
  for (int i = 0; i < results[0].size(); ++i) ASSERT_EQ(results[0][i], results[1][i]) << i;
}

TEST(NonlinearIteration, RejectsMismatchedExtents) {
  Level level(trl::tools::makeTranslationScene(16, 12, 0, 0));
  CMatrix<float> smallMask(15, 12, 1.0f);
  EXPECT_THROW(COpticFlow::nonlinearIteration(level.image1, level.image2, smallMask, level.matchU,
                                              level.matchV, level.matchWeight, level.flow, nullptr,
                                              30, 300, 5, 0, 1, 1, 1.85f, 0),
               std::invalid_argument);
  CTensor<float> twoChannels(16, 12, 2, 0.0f);
  EXPECT_THROW(COpticFlow::nonlinearIteration(level.image1, twoChannels, level.mask, level.matchU,
                                              level.matchV, level.matchWeight, level.flow, nullptr,
                                              30, 300, 5, 0, 1, 1, 1.85f, 0),
               std::invalid_argument);
}

}  // namespace
