// Correlation along x, y and z: mirrored borders, derivative values, the split into border and
// interior parts against the plain formula, size errors, in-place use and thread independence.
#include <gmock/gmock.h>

#include <functional>
#include <string>
#include <vector>

#include "filterFixtures.h"
#include "filters/NFilter.h"
#include "filters/lineMirror.h"

namespace {

using filters_test::randomTensor;
using filters_test::sameBits;
using trl::filters::mirrorIndex;

enum class Axis { X, Y, Z };

// A line of samples laid along one axis of a tensor (the other extents small, each line a
// copy scaled by its position so that lines cannot be confused).
struct Layout {
  Axis axis;
  int n;
  int x() const { return axis == Axis::X ? n : 3; }
  int y() const { return axis == Axis::Y ? n : 2; }
  int z() const { return axis == Axis::Z ? n : 2; }
  float& at(CTensor<float>& t, int i, int a, int b) const {
    switch (axis) {
      case Axis::X:
        return t(i, a, b);
      case Axis::Y:
        return t(a, i, b);
      default:
        return t(a, b, i);
    }
  }
  int otherA() const { return axis == Axis::X ? 2 : 3; }
  int otherB() const { return 2; }
};

void filterAlong(Axis axis, const CTensor<float>& in, CTensor<float>& out,
                 const CFilter<float>& f) {
  switch (axis) {
    case Axis::X:
      NFilter::filter(in, out, f, 1, 1);
      break;
    case Axis::Y:
      NFilter::filter(in, out, 1, f, 1);
      break;
    case Axis::Z:
      NFilter::filter(in, out, 1, 1, f);
      break;
  }
}

// Filters `line` laid along `axis` in every line of a small tensor; returns each line's result
// divided back by its scale, checking all lines agree.
std::vector<float> filterLine(Axis axis, const std::vector<float>& line, const CFilter<float>& f) {
  const Layout layout{axis, static_cast<int>(line.size())};
  CTensor<float> in(layout.x(), layout.y(), layout.z()), out(layout.x(), layout.y(), layout.z());
  for (int a = 0; a < layout.otherA(); ++a)
    for (int b = 0; b < layout.otherB(); ++b)
      for (int i = 0; i < layout.n; ++i) layout.at(in, i, a, b) = line[i] * float(1 << (a + 2 * b));
  filterAlong(axis, in, out, f);
  std::vector<float> result(line.size());
  for (int i = 0; i < layout.n; ++i) result[i] = layout.at(out, i, 0, 0);
  for (int a = 0; a < layout.otherA(); ++a)
    for (int b = 0; b < layout.otherB(); ++b)
      for (int i = 0; i < layout.n; ++i)
        EXPECT_EQ(layout.at(out, i, a, b), result[i] * float(1 << (a + 2 * b)))
            << "line " << a << "," << b << " sample " << i;
  return result;
}

class AlongEveryAxis : public testing::TestWithParam<Axis> {};

TEST_P(AlongEveryAxis, DerivativeMirrorsTheEdgeSample) {
  const CDerivative<float> d3(3), d5(5);
  EXPECT_THAT(filterLine(GetParam(), {1, 2, 4, 8}, d3), testing::ElementsAre(0.5f, 1.5f, 3, 2));
  const std::vector<float> ramp = filterLine(GetParam(), {0, 1, 2, 3, 4, 5}, d5);
  EXPECT_FLOAT_EQ(ramp[0], 0.5833333f);
  EXPECT_FLOAT_EQ(ramp[2], 1.0f);
  EXPECT_FLOAT_EQ(ramp[3], 1.0f);
  EXPECT_FLOAT_EQ(ramp[5], 0.5833333f);
  // A single sample mirrors to itself on both sides.
  EXPECT_THAT(filterLine(GetParam(), {7}, d3), testing::ElementsAre(0.0f));
}

// Kernels reaching further than the line mirror again (period 2n): on (0, 12) the size-5
// derivative reads f(-2) = 12, f(-1) = 0, f(2) = 12, f(3) = 0.
TEST_P(AlongEveryAxis, ShortLinesMirrorRepeatedly) {
  const CDerivative<float> d5(5);
  const std::vector<float> r = filterLine(GetParam(), {0, 12}, d5);
  EXPECT_FLOAT_EQ(r[0], 8.0f);
  EXPECT_FLOAT_EQ(r[1], 8.0f);
}

// Border, interior and right border (and kernels whose centre lies outside the taps) against
// the formula applied everywhere; the same operation order, so the same bits.
TEST_P(AlongEveryAxis, MatchesPlainCorrelationEverywhere) {
  struct Kernel {
    int size, delta;
  };
  const Kernel kernels[] = {{1, 0}, {3, 1}, {7, 2}, {7, 6}, {4, -2}, {5, 8}, {13, 6}, {0, 0}};
  for (int n : {1, 5, 12, 150}) {
    const std::vector<float> line = [&] {
      const CTensor<float> r = randomTensor(n, 1, 1, 40 + n);
      return std::vector<float>(r.data(), r.data() + n);
    }();
    for (const Kernel& k : kernels) {
      SCOPED_TRACE(testing::Message() << "n " << n << " size " << k.size << " delta " << k.delta);
      CFilter<float> f(k.size, k.delta);
      for (int i = 0; i < k.size; ++i) f[i] = 0.1f * (i + 1) - 0.37f;
      const std::vector<float> got = filterLine(GetParam(), line, f);
      for (int p = 0; p < n; ++p) {
        float sum = 0;
        for (int i = 0; i < k.size; ++i) sum += f[i] * line[mirrorIndex(p - k.delta + i, n)];
        ASSERT_EQ(got[p], sum) << "p " << p;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Filter, AlongEveryAxis, testing::Values(Axis::X, Axis::Y, Axis::Z),
                         [](const testing::TestParamInfo<Axis>& info) {
                           return std::string(1, "XYZ"[static_cast<int>(info.param)]);
                         });

TEST(Filter, MirrorIndexRepeatsEdgeSamples) {
  const int expected[] = {1, 0, 0, 1, 2, 3, 3, 2, 1, 0, 0};  // j = -2 .. 8, n = 4
  for (int j = -2; j <= 8; ++j) EXPECT_EQ(mirrorIndex(j, 4), expected[j + 2]) << j;
}

TEST(Filter, MatrixVersionsEqualSingleChannelTensor) {
  const CTensor<float> t = randomTensor(37, 29, 1);
  CMatrix<float> m(37, 29);
  t.getMatrix(m, 0);
  const CSmooth<float> g(1.3f, 3.0f);
  CTensor<float> tx(37, 29, 1), ty(37, 29, 1);
  CMatrix<float> mx(37, 29), my(37, 29);
  NFilter::filter(t, tx, g, 1, 1);
  NFilter::filter(m, mx, g, 1);
  NFilter::filter(t, ty, 1, g, 1);
  NFilter::filter(m, my, 1, g);
  EXPECT_TRUE(sameBits(tx, mx));
  EXPECT_TRUE(sameBits(ty, my));
}

TEST(Filter, MismatchedExtentsThrowAndLeaveResult) {
  const CDerivative<float> d(3);
  const CTensor<float> source(4, 3, 1, 1.0f);
  CTensor<float> deeper(4, 3, 2, -1.0f), reshaped(3, 4, 1, -1.0f);
  testing::internal::CaptureStderr();
  EXPECT_THROW(NFilter::filter(source, deeper, d, 1, 1), EFilterIncompatibleSize);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Exception EFilterIncompatibleSize: Initial container size: 12  Resulting container "
            "size: 24\n");
  testing::internal::CaptureStderr();
  EXPECT_THROW(NFilter::filter(source, reshaped, 1, 1, d), EFilterIncompatibleSize);
  EXPECT_THROW(NFilter::filter(source, reshaped, 1, d, 1), EFilterIncompatibleSize);
  const CMatrix<float> m(4, 3, 1.0f);
  CMatrix<float> mr(3, 4, -1.0f);
  EXPECT_THROW(NFilter::filter(m, mr, d, 1), EFilterIncompatibleSize);
  EXPECT_THROW(NFilter::filter(m, mr, 1, d), EFilterIncompatibleSize);
  testing::internal::GetCapturedStderr();
  for (const CTensor<float>* t : {&deeper, &reshaped})
    for (int i = 0; i < t->size(); ++i) ASSERT_EQ((*t)[i], -1.0f);
  for (int i = 0; i < mr.size(); ++i) ASSERT_EQ(mr[i], -1.0f);
}

// Passing one container as source and result must not read outputs as inputs.
TEST(Filter, InPlaceEqualsDistinctResult) {
  const CTensor<float> source = randomTensor(19, 11, 4);
  const CSmooth<float> g(1.0f, 3.0f);
  for (Axis axis : {Axis::X, Axis::Y, Axis::Z}) {
    CTensor<float> distinct(19, 11, 4), inPlace = source;
    filterAlong(axis, source, distinct, g);
    filterAlong(axis, inPlace, inPlace, g);
    EXPECT_TRUE(sameBits(inPlace, distinct)) << static_cast<int>(axis);
  }
}

TEST(Filter, ResultDoesNotDependOnThreadCount) {
  const CTensor<float> source = randomTensor(301, 97, 5);
  const CSmooth<float> g(2.0f, 3.0f);
  for (Axis axis : {Axis::X, Axis::Y, Axis::Z}) {
    CTensor<float> one(301, 97, 5), many(301, 97, 5);
    {
      filters_test::Threads threads(1);
      filterAlong(axis, source, one, g);
    }
    {
      filters_test::Threads threads(6);
      filterAlong(axis, source, many, g);
    }
    EXPECT_TRUE(sameBits(one, many)) << static_cast<int>(axis);
  }
}

}  // namespace
