// Box filters: window widths, cut windows at the borders, windows wider than the line, the two
// axes against each other, size errors and thread independence.
#include <gmock/gmock.h>

#include <vector>

#include "filterFixtures.h"
#include "filters/NFilter.h"

namespace {

using filters_test::randomTensor;
using filters_test::sameBits;
using filters_test::transposed;

std::vector<float> boxRow(const std::vector<float>& line, int width) {
  CTensor<float> in(static_cast<int>(line.size()), 1, 1), out(in.xSize(), 1, 1, -1.0f);
  std::copy(line.begin(), line.end(), in.data());
  NFilter::boxFilterX(in, out, width);
  return std::vector<float>(out.data(), out.data() + out.size());
}

TEST(BoxFilter, WindowsAreCutAtTheBorders) {
  const std::vector<float> line = {3, 6, 9, 12, 15, 21};
  struct Case {
    int width;
    std::vector<float> expected;
  };
  const Case cases[] = {
      {-3, line},  // no window below width 2: copies
      {0, line},
      {1, line},
      {2, {4.5f, 6, 9, 12, 16, 18}},  // r = 1 for widths 2 and 3
      {3, {4.5f, 6, 9, 12, 16, 18}},
      {5, {6, 7.5f, 9, 12.6f, 14.25f, 16}},
      {11, {11, 11, 11, 11, 11, 11}},       // r = 5 = n - 1: every output the line mean
      {1000001, {11, 11, 11, 11, 11, 11}},  // far wider than the line
  };
  for (const Case& c : cases) {
    const std::vector<float> got = boxRow(line, c.width);
    SCOPED_TRACE(c.width);
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], c.expected[i]) << i;
  }
}

TEST(BoxFilter, ShortLines) {
  EXPECT_THAT(boxRow({5}, 7), testing::ElementsAre(5.0f));
  EXPECT_THAT(boxRow({2, 4}, 3), testing::ElementsAre(3.0f, 3.0f));
}

// boxFilterY advances the running sums of many columns together; it must give each column
// what boxFilterX gives the same samples as a row. Widths cross the column strip.
TEST(BoxFilter, YOnTransposeEqualsX) {
  const CTensor<float> source = randomTensor(300, 41, 3);
  for (int width : {1, 4, 7, 40, 200}) {
    CTensor<float> alongX(300, 41, 3), alongY(41, 300, 3);
    NFilter::boxFilterX(source, alongX, width);
    NFilter::boxFilterY(transposed(source), alongY, width);
    EXPECT_TRUE(sameBits(transposed(alongY), alongX)) << width;
  }
}

TEST(BoxFilter, MismatchedExtentsThrowAndLeaveResult) {
  const CTensor<float> source(4, 3, 1, 1.0f);
  CTensor<float> result(3, 4, 1, -1.0f);
  testing::internal::CaptureStderr();
  EXPECT_THROW(NFilter::boxFilterX(source, result, 3), EFilterIncompatibleSize);
  EXPECT_THROW(NFilter::boxFilterY(source, result, 3), EFilterIncompatibleSize);
  EXPECT_EQ(testing::internal::GetCapturedStderr().substr(0, 43),
            "Exception EFilterIncompatibleSize: Initial ");
  for (int i = 0; i < result.size(); ++i) ASSERT_EQ(result[i], -1.0f);
}

TEST(BoxFilter, InPlaceAndThreadCountGiveTheSameBits) {
  const CTensor<float> source = randomTensor(257, 133, 4);
  CTensor<float> one(257, 133, 4), many(257, 133, 4), inPlace = source;
  {
    filters_test::Threads threads(1);
    NFilter::boxFilterX(source, one, 7);
    NFilter::boxFilterY(CTensor<float>(one), one, 7);
  }
  {
    filters_test::Threads threads(5);
    NFilter::boxFilterX(source, many, 7);
    NFilter::boxFilterY(CTensor<float>(many), many, 7);
    NFilter::boxFilterX(inPlace, inPlace, 7);
    NFilter::boxFilterY(inPlace, inPlace, 7);
  }
  EXPECT_TRUE(sameBits(one, many));
  EXPECT_TRUE(sameBits(inPlace, many));
}

}  // namespace
