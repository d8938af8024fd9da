// The tools' flow computation: at the defaults (search radius 80) it gives the library entry's
// flows bit for bit, and it refuses radii outside 8 to the larger side before any work.
#include "view/flow_run.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "driver/trell.h"
#include "scene/scene.h"
#include "view/silence.h"

namespace trl::tools {
namespace {

TEST(ComputeFlow, DefaultsGiveTheLibraryEntrysBitsAndBadRadiiAreRefused) {
  const Scene scene = makeScene({.width = 96, .height = 64, .seed = 2});
  const FlowPair tool = computeFlow(scene.image1, scene.image2, FlowOptions{}, FlowOutput::Quiet);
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

}  // namespace
}  // namespace trl::tools
