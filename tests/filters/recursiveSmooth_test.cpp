// Recursive Gaussian: known impulse and border values, the unit gain, the line kernels against
// each other, independence of channels and lines, degenerate lines and thread independence.
#include <cmath>
#include <limits>
#include <vector>

#include "filterFixtures.h"
#include "filters/NFilter.h"
#include "filters/recursiveSmoothLines.h"

namespace {

using filters_test::randomTensor;
using filters_test::row;
using filters_test::sameBits;
using filters_test::transposed;
using trl::filters::recursiveCoefficients;

struct BorderCase {
  float sigma;
  std::vector<float> start;  // first outputs of a constant line of 1
  std::vector<float> end;    // last outputs, in line order
};

// The forward pass carries the weight of the current sample, so the two ends differ.
TEST(RecursiveSmooth, ConstantLineHasAsymmetricBorders) {
  const BorderCase cases[] = {
      {1.0f, {0.8246f, 0.9248f, 0.9738f}, {1.0752f, 1.1754f}},
      {0.5f, {0.6681f}, {1.3319f}},
      {2.0f, {0.9119f}, {1.0881f}},
  };
  for (const BorderCase& c : cases) {
    SCOPED_TRACE(c.sigma);
    CMatrix<float> line(60, 1, 1.0f);
    NFilter::recursiveSmoothX(line, c.sigma);
    for (std::size_t i = 0; i < c.start.size(); ++i) EXPECT_NEAR(line[i], c.start[i], 5e-5);
    for (std::size_t i = 0; i < c.end.size(); ++i)
      EXPECT_NEAR(line[60 - c.end.size() + i], c.end[i], 5e-5);
    EXPECT_NEAR(line[30], 1.0f, 1e-6);
  }
}

TEST(RecursiveSmooth, ImpulseSpreadsSymmetricallyWithUnitSum) {
  CMatrix<float> line(61, 1, 0.0f);
  line[30] = 1.0f;
  NFilter::recursiveSmoothX(line, 1.0f);
  EXPECT_EQ(line[30], recursiveCoefficients(1.0f).k);  // only the causal pass sees the impulse
  EXPECT_NEAR(line[30], 0.3509f, 5e-5);
  const float neighbours[] = {0.2064f, 0.0798f, 0.0267f};
  for (int d = 1; d <= 3; ++d) {
    EXPECT_NEAR(line[30 - d], neighbours[d - 1], 5e-5) << d;
    EXPECT_NEAR(line[30 + d], neighbours[d - 1], 5e-5) << d;
  }
  double sum = 0;
  for (int i = 0; i < line.size(); ++i) sum += line[i];
  EXPECT_NEAR(sum, 1.0, 1e-6);
}

TEST(RecursiveSmooth, GainIsOne) {
  for (float sigma : {0.3f, 0.5f, 1.0f, 2.0f, 4.0f, 25.0f}) {
    const auto c = recursiveCoefficients(sigma);
    const double a0 = c.k, a1 = double(c.k) * c.c1, a2 = double(c.k) * c.c2,
                 a3 = -double(c.k) * c.e2;
    EXPECT_NEAR(a0 + a1 + a2 + a3, 1.0 - c.twoE + c.e2, 1e-6) << sigma;
  }
}

TEST(RecursiveSmooth, TwoSampleLineUsesBorderFormulasOnly) {
  CMatrix<float> line = row({3.0f, 5.0f});
  NFilter::recursiveSmoothX(line, 1.0f);
  EXPECT_NEAR(line[0], 3.4987f, 5e-5);
  EXPECT_NEAR(line[1], 5.0025f, 5e-5);
  CTensor<float> column(1, 2, 1);
  column[0] = 3.0f;
  column[1] = 5.0f;
  NFilter::recursiveSmoothY(column, 1.0f);
  EXPECT_EQ(column[0], line[0]);
  EXPECT_EQ(column[1], line[1]);
}

// The lane-parallel path (transposed blocks along x, column strips along y) must give every
// line what the plain one-line filter gives it. The extents cross the block and strip sizes.
TEST(RecursiveSmooth, MatchesPlainLineFilterBitForBit) {
  const CTensor<float> source = randomTensor(131, 70, 3);
  const float sigma = 1.7f;
  const auto c = recursiveCoefficients(sigma);
  std::vector<float> p(200), q(200);

  CTensor<float> alongX = source, expectX = source;
  NFilter::recursiveSmoothX(alongX, sigma);
  for (int line = 0; line < source.ySize() * source.zSize(); ++line)
    trl::filters::recursiveSmoothLine(expectX.data() + line * source.xSize(), source.xSize(), 1,
                                        c, p.data(), q.data());
  EXPECT_TRUE(sameBits(alongX, expectX));

  CTensor<float> alongY = source, expectY = source;
  NFilter::recursiveSmoothY(alongY, sigma);
  for (int z = 0; z < source.zSize(); ++z)
    for (int x = 0; x < source.xSize(); ++x)
      trl::filters::recursiveSmoothLine(&expectY(x, 0, z), source.ySize(), source.xSize(), c,
                                          p.data(), q.data());
  EXPECT_TRUE(sameBits(alongY, expectY));

  // Y on the transpose is X: the same arithmetic along the other axis.
  CTensor<float> turned = transposed(source);
  NFilter::recursiveSmoothY(turned, sigma);
  EXPECT_TRUE(sameBits(transposed(turned), alongX));
}

TEST(RecursiveSmooth, MatrixAndTensorChannelsAgreeAndStayApart) {
  CTensor<float> image(23, 17, 3, 0.0f);
  image(11, 8, 1) = 1.0f;
  CTensor<float> smoothed = image;
  NFilter::recursiveSmoothX(smoothed, 2.0f);
  NFilter::recursiveSmoothY(smoothed, 2.0f);
  for (int z : {0, 2})
    for (int i = 0; i < image.planeSize(); ++i) ASSERT_EQ(smoothed.plane(z)[i], 0.0f) << z;

  CMatrix<float> plane(23, 17);
  image.getMatrix(plane, 1);
  NFilter::recursiveSmoothX(plane, 2.0f);
  NFilter::recursiveSmoothY(plane, 2.0f);
  CMatrix<float> channel(23, 17);
  smoothed.getMatrix(channel, 1);
  EXPECT_TRUE(sameBits(plane, channel));
}

TEST(RecursiveSmooth, DegenerateLinesAndSigmasLeaveImageUnchanged) {
  const CTensor<float> narrow = randomTensor(1, 9, 2);
  CTensor<float> t = narrow;
  NFilter::recursiveSmoothX(t, 1.0f);  // rows of one sample
  EXPECT_TRUE(sameBits(t, narrow));
  const CTensor<float> flat = randomTensor(9, 1, 2);
  t = flat;
  NFilter::recursiveSmoothY(t, 1.0f);  // columns of one sample
  EXPECT_TRUE(sameBits(t, flat));

  const CTensor<float> source = randomTensor(12, 10, 1);
  const float inf = std::numeric_limits<float>::infinity();
  for (float sigma : {0.0f, -1.0f, inf, std::numeric_limits<float>::quiet_NaN()}) {
    t = source;
    NFilter::recursiveSmoothX(t, sigma);
    NFilter::recursiveSmoothY(t, sigma);
    EXPECT_TRUE(sameBits(t, source)) << sigma;
  }

  CTensor<float> empty;
  NFilter::recursiveSmoothX(empty, 1.0f);
  NFilter::recursiveSmoothY(empty, 1.0f);
  EXPECT_EQ(empty.data(), nullptr);
}

TEST(RecursiveSmooth, ResultDoesNotDependOnThreadCount) {
  const CTensor<float> source = randomTensor(333, 211, 3);
  CTensor<float> one = source, many = source;
  {
    filters_test::Threads threads(1);
    NFilter::recursiveSmoothX(one, 3.0f);
    NFilter::recursiveSmoothY(one, 3.0f);
  }
  {
    filters_test::Threads threads(7);
    NFilter::recursiveSmoothX(many, 3.0f);
    NFilter::recursiveSmoothY(many, 3.0f);
  }
  EXPECT_TRUE(sameBits(one, many));
}

}  // namespace
