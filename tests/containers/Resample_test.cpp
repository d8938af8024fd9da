// Area, weighted and bilinear resampling of CMatrix<float> and CTensor<float>.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <vector>

#include "containers/CMatrix.h"
#include "containers/CTensor.h"

namespace {

// Runs the three resampling operations, which replace a container's contents with the resized
// result, against tables of hand-computed examples. matrix() turns a row-by-row list into a
// source, and expectValues() checks the extents and then the elements. Tensors are compared plane
// by plane with the matrix operation on generated data, so the matrix examples vouch for them too.
// The last tests cover sizes and weights that must be refused.
CMatrix<float> matrix(int x, int y, const std::vector<float>& values) {
  CMatrix<float> m(x, y);
  std::copy(values.begin(), values.end(), m.data());
  return m;
}

void expectValues(const CMatrix<float>& m, int x, int y, const std::vector<float>& expected,
                  float tolerance, const char* name) {
  // ASSERT returns from this helper only: a wrong size skips the element loop, which would index
  // past the data, while the caller goes on to its next case.
  ASSERT_EQ(m.xSize(), x) << name;
  ASSERT_EQ(m.ySize(), y) << name;
  for (int i = 0; i < x * y; ++i) {
    if (tolerance == 0.0f)
      EXPECT_EQ(m[i], expected[i]) << name << " element " << i;
    else
      EXPECT_NEAR(m[i], expected[i], tolerance) << name << " element " << i;
  }
}

// Deterministic values with a fractional part in every element.
CTensor<float> scene(int x, int y, int z, int seed) {
  CTensor<float> t(x, y, z);
  unsigned state = 12345u + seed;
  for (int i = 0; i < t.size(); ++i) {
    // Unsigned arithmetic wraps modulo 2^32 by definition, so a seed gives the same sequence on
    // every platform with 32-bit unsigned.
    state = state * 1664525u + 1013904223u;
    // The upper 24 bits convert to float exactly. Dividing by 65536 gives 0 up to just under 256,
    // so elements lie in [-128, 128).
    t[i] = static_cast<float>(state >> 8) / 65536.0f - 128.0f;
  }
  return t;
}

// One example shared by the area, bilinear and weighted tests. Both lists run row by row and must
// hold oldX * oldY and newX * newY values, since the checks index them without a bounds test.
struct ResampleCase {
  const char* name;
  int oldX, oldY;
  std::vector<float> values;
  int newX, newY;
  std::vector<float> expected;
  float tolerance;  // 0: bit-exact
};

TEST(AreaReduction, Examples) {
  // Each target averages the stretch of source it covers, counting cut samples by their covered
  // part. Three to two covers 1.5 samples each: (1 + 0.5 * 2) / 1.5 = 1.3333. Five to two covers
  // 2.5: (1 + 2 + 0.5 * 3) / 2.5 = 1.8.
  const ResampleCase cases[] = {
      {"row of three to two", 3, 1, {1, 2, 3}, 2, 1, {1.3333334f, 2.6666667f}, 0},
      {"row of five to two", 5, 1, {1, 2, 3, 4, 5}, 2, 1, {1.8f, 4.2f}, 1e-6f},
      {"column of three to two", 1, 3, {1, 2, 3}, 1, 2, {1.3333334f, 2.6666667f}, 0},
      {"2x2 blocks",
       4,
       4,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
       2,
       2,
       {3.5f, 5.5f, 11.5f, 13.5f},
       0},
      {"constant 7x5 to 3x2", 7, 5, std::vector<float>(35, 2.5f), 3, 2, std::vector<float>(6, 2.5f),
       1e-5f},
      {"same size", 3, 2, {0.1f, -2, 3.7f, 1e-8f, 5, 6}, 3, 2, {0.1f, -2, 3.7f, 1e-8f, 5, 6}, 0},
      {"to a single sample", 3, 2, {1, 2, 3, 4, 5, 6}, 1, 1, {3.5f}, 1e-6f},
  };
  for (const ResampleCase& c : cases) {
    CMatrix<float> m = matrix(c.oldX, c.oldY, c.values);
    m.downsample(c.newX, c.newY);
    expectValues(m, c.newX, c.newY, c.expected, c.tolerance, c.name);
  }
}

TEST(BilinearResizing, Examples) {
  // A 2x2 ramp goes through the x taps (0, .25, .75, 1) and the same y taps.
  std::vector<float> ramp4x4;
  // y is the outer loop so that the values come out in row order.
  for (float y : {0.0f, 0.25f, 0.75f, 1.0f})
    for (float x : {0.0f, 0.25f, 0.75f, 1.0f}) ramp4x4.push_back(x + 2 * y);
  // The expected values follow from aligned sample centres: target i reads the source at (i + 0.5)
  // * old / new - 0.5, held inside the edges. Two to four gives -0.25, 0.25, 0.75 and 1.25, with
  // the outer two held at 0 and 1. Three to two gives 0.25 and 1.75, hence 0.75 and 5.25 from {0,
  // 3, 6}. Reduction uses the same two taps and does not average over an area.
  const ResampleCase cases[] = {
      {"row 0 1 to four", 2, 1, {0, 1}, 4, 1, {0, 0.25f, 0.75f, 1}, 0},
      {"2x2 ramp to 4x4", 2, 2, {0, 1, 2, 3}, 4, 4, ramp4x4, 0},
      {"same size", 3, 2, {0.1f, -2, 3.7f, 1e-8f, 5, 6}, 3, 2, {0.1f, -2, 3.7f, 1e-8f, 5, 6}, 0},
      {"reduction by two", 4, 1, {0, 1, 2, 3}, 2, 1, {0.5f, 2.5f}, 0},
      {"three to two", 3, 1, {0, 3, 6}, 2, 1, {0.75f, 5.25f}, 0},
      {"single sample repeated", 1, 1, {4}, 3, 2, std::vector<float>(6, 4.0f), 0},
  };
  for (const ResampleCase& c : cases) {
    CMatrix<float> m = matrix(c.oldX, c.oldY, c.values);
    m.upsampleBilinear(c.newX, c.newY);
    expectValues(m, c.newX, c.newY, c.expected, c.tolerance, c.name);
  }
}

TEST(WeightedReduction, Examples) {
  struct Case {
    ResampleCase r;
    std::vector<float> weights;
  };
  // Each target is the weighted sum divided by the sum of the weights that reached it. In the
  // first case target 0 is (1 + 2/3) / (1 + 1/3) = 1.25, and target 1 is (2 * 2/3 + 4 * 0.5 * 2/3)
  // / (2/3 + 0.5 * 2/3) = 2.6667. For 2x2 to one it is (1 + 1 + 1.5 + 2) / 2.5 = 2.2.
  const Case cases[] = {
      // Sample 1 lands at 2/3 and splits 1/3 : 2/3; sample 2 at 4/3 keeps only
      // its share to target 1, as target 2 lies outside.
      {{"row with weights", 3, 1, {1, 2, 4}, 2, 1, {1.25f, 2.6666667f}, 1e-6f}, {1, 1, 0.5f}},
      {{"zero and negative weights contribute nothing", 3, 1, {1, 2, 4}, 2, 1, {1, 4}, 1e-6f},
       {1, 0, 1}},
      {{"negative weight", 3, 1, {1, 2, 4}, 2, 1, {1, 4}, 1e-6f}, {1, -3, 1}},
      // Factors 1, 1/2, 1/2, 1/4 into the single target.
      {{"2x2 to one", 2, 2, {1, 2, 3, 4}, 1, 1, {2.2f}, 1e-6f}, {1, 1, 1, 2}},
      {{"all weights zero", 3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 2, 2, {0, 0, 0, 0}, 0},
       std::vector<float>(9, 0.0f)},
      {{"constant with unit weights", 4, 4, std::vector<float>(16, 3.25f), 2, 2,
        std::vector<float>(4, 3.25f), 0},
       std::vector<float>(16, 1.0f)},
      // The target at x = 1 receives nothing when only the first sample has weight.
      {{"unreached target is zero", 4, 1, {5, 6, 7, 8}, 2, 1, {5, 0}, 0}, {1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    CMatrix<float> m = matrix(c.r.oldX, c.r.oldY, c.r.values);
    CMatrix<float> weights = matrix(c.r.oldX, c.r.oldY, c.weights);
    m.downsample(c.r.newX, c.r.newY, weights);
    expectValues(m, c.r.newX, c.r.newY, c.r.expected, c.r.tolerance, c.r.name);
    // The weights are an input only, so they keep the old size and their values.
    expectValues(weights, c.r.oldX, c.r.oldY, c.weights, 0, "weights unchanged");
  }
}

TEST(WeightedReduction, WiderWeightMatrixIsReadWithItsOwnRows) {
  CMatrix<float> m = matrix(2, 2, {1, 2, 3, 4});
  // Column 2 of the weights lies outside the matrix and must not be read as row 1.
  CMatrix<float> weights = matrix(3, 2, {1, 0, 9, 0, 0, 9});
  // Only the first sample has weight, so the result is exactly 1. Reading the weights as rows of
  // two would give sample 2 the weight 9 and a result near 2.64.
  m.downsample(1, 1, weights);
  EXPECT_EQ(m[0], 1.0f);
}

// Each tensor operation must equal the matrix operation applied to every plane.
TEST(TensorResampling, EqualsTheMatrixOperationOnEveryPlane) {
  const CTensor<float> source = scene(13, 7, 3, 1);
  CTensor<float> weights = scene(13, 7, 3, 2);  // about half the weights are negative
  struct Op {
    const char* name;
    int newX, newY;
    std::function<void(CTensor<float>&)> onTensor;
    std::function<void(CMatrix<float>&, int)> onPlane;
  };
  const Op ops[] = {
      {"area", 5, 4, [](CTensor<float>& t) { t.downsample(5, 4); },
       [](CMatrix<float>& m, int) { m.downsample(5, 4); }},
      {"weighted", 6, 3, [&](CTensor<float>& t) { t.downsample(6, 3, weights); },
       [&](CMatrix<float>& m, int z) {
         // The matrix must have the plane's exact size, or getMatrix() throws.
         CMatrix<float> w(13, 7);
         weights.getMatrix(w, z);
         m.downsample(6, 3, w);
       }},
      {"bilinear up", 29, 11, [](CTensor<float>& t) { t.upsampleBilinear(29, 11); },
       [](CMatrix<float>& m, int) { m.upsampleBilinear(29, 11); }},
      {"bilinear down", 4, 5, [](CTensor<float>& t) { t.upsampleBilinear(4, 5); },
       [](CMatrix<float>& m, int) { m.upsampleBilinear(4, 5); }},
  };
  for (const Op& op : ops) {
    // Every operation resizes its tensor in place, so each starts from a new copy of the source.
    CTensor<float> t = source;
    op.onTensor(t);
    ASSERT_EQ(t.xSize(), op.newX) << op.name;
    ASSERT_EQ(t.ySize(), op.newY) << op.name;
    ASSERT_EQ(t.zSize(), 3) << op.name;
    for (int z = 0; z < 3; ++z) {
      CMatrix<float> m(13, 7);
      source.getMatrix(m, z);
      op.onPlane(m, z);
      // The comparison is exact, so the tensor version must also round as the matrix version does.
      for (int i = 0; i < m.size(); ++i)
        ASSERT_EQ(t.plane(z)[i], m[i]) << op.name << " channel " << z << " element " << i;
    }
  }
}

TEST(TensorResampling, WeightTensorOfOtherSizeThrowsAndKeepsTheTensor) {
  CTensor<float> t = scene(4, 3, 2, 3);
  const CTensor<float> before = t;
  // Only y differs from the tensor (2 against 3). The message gives the tensor's extent first in
  // each pair, then the weights'.
  CTensor<float> weights(4, 2, 2, 1.0f);
  testing::internal::CaptureStderr();
  EXPECT_THROW(t.downsample(2, 2, weights), ETensorIncompatibleSize);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Exception ETensorIncompatibleSize: x = 4:4, y = 3:2\n");
  ASSERT_EQ(t.xSize(), 4);
  ASSERT_EQ(t.ySize(), 3);
  for (int i = 0; i < t.size(); ++i) EXPECT_EQ(t[i], before[i]);
}

TEST(Resampling, RejectsSizesOutsideTheOperation) {
  CMatrix<float> m(4, 3, 1.0f);
  CMatrix<float> smallWeights(3, 3, 1.0f);
  CTensor<float> t(4, 3, 2, 1.0f);
  CTensor<float> oneChannel(4, 3, 1, 1.0f);
  // The calls share m and t by reference, so each must throw without resizing them, or later calls
  // would meet other sizes. The refusals cover enlarging by area reduction in x or y, a zero or
  // negative target, weights narrower than the matrix, weights with too few channels, and an empty
  // source.
  const std::function<void()> calls[] = {
      [&] { m.downsample(5, 3); },  // area reduction cannot enlarge
      [&] { m.downsample(4, 0); },
      [&] { t.downsample(2, 4); },
      [&] { m.downsample(2, 2, smallWeights); },
      [&] { m.downsample(0, 2, m); },
      [&] { t.downsample(2, 2, oneChannel); },
      [&] { m.upsampleBilinear(0, 3); },
      [&] { t.upsampleBilinear(3, -1); },
      [] { CMatrix<float>().upsampleBilinear(2, 2); },
  };
  for (size_t i = 0; i < std::size(calls); ++i) {
    EXPECT_THROW(calls[i](), std::invalid_argument) << "call " << i;
  }
  EXPECT_EQ(m.xSize(), 4);
  EXPECT_EQ(t.ySize(), 3);
}

}  // namespace
