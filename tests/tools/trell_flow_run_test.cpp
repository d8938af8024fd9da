#include "tools/trell_flow_run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "flow/COpticFlowPart.h"
#include "tools/scene.h"
#include "tools/silence.h"

namespace trl::tools {
namespace {

// A 4x1 field: one ordinary vector, one unknown in the .flo sense, one NaN,
// one zero.
CTensor<float> mixedField() {
  CTensor<float> flow(4, 1, 2, 0.0f);
  flow(0, 0, 0) = 3;
  flow(0, 0, 1) = -4;
  flow(1, 0, 0) = kUnknownFlow;
  flow(1, 0, 1) = kUnknownFlow;
  flow(2, 0, 1) = std::numeric_limits<float>::quiet_NaN();
  return flow;
}

// The tool's run at the default parameters (search radius 80) gives the library entry's
// flows bit for bit, and refuses radii outside 8 to the larger side before any work.
TEST(ComputeFlow, DefaultsGiveTheLibraryEntrysBitsAndBadRadiiAreRefused) {
  const Scene scene = makeScene({.width = 96, .height = 64, .seed = 2});
  const FlowPair tool = computeFlow(scene.image1, scene.image2, MethodParameters{}, true);
  CTensor<float> forward, backward;
  {
    const SilencedOutput quiet(true);
    trell(scene.image1, scene.image2, forward, backward);
  }
  const auto same = [](const CTensor<float>& a, const CTensor<float>& b) {
    return a.size() == b.size() &&
           std::memcmp(a.data(), b.data(), sizeof(float) * size_t(a.size())) == 0;
  };
  EXPECT_TRUE(same(tool.forward, forward));
  EXPECT_TRUE(same(tool.backward, backward));

  EXPECT_NO_THROW(checkSearchRadius(80, 30, 25));
  EXPECT_NO_THROW(checkSearchRadius(96, 96, 64));
  EXPECT_THROW(checkSearchRadius(97, 96, 64), std::invalid_argument);
  EXPECT_THROW(checkSearchRadius(7, 96, 64), std::invalid_argument);
}

TEST(FlowColors, LargestMotionSkipsUnknownAndNaNVectors) {
  EXPECT_FLOAT_EQ(largestMotion(mixedField()), 5.0f);
  EXPECT_FLOAT_EQ(largestMotion(CTensor<float>(3, 2, 2, 0.0f)), 1.0f);  // no motion
}

TEST(FlowColors, UnknownVectorsAreWhiteTheRestAsTheLibraryCodesThem) {
  const CTensor<float> flow = mixedField();
  const CTensor<float> image = colorImage(flow, 5.0f);
  CTensor<float> expected;
  COpticFlow::flowToImage(const_cast<CTensor<float>&>(flow), expected, 5.0f);
  ASSERT_EQ(image.zSize(), 3);
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(image(0, 0, c), expected(0, 0, c)) << c;
    EXPECT_EQ(image(1, 0, c), 255.0f) << c;
    EXPECT_EQ(image(2, 0, c), 255.0f) << c;
    EXPECT_EQ(image(3, 0, c), 0.0f) << c;  // no motion is black
  }
}

}  // namespace
}  // namespace trl::tools
