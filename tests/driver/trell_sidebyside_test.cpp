// The two directions of one call side by side, small enough for ThreadSanitizer (the test
// command runs this program's TrellSideBySide cases under it): the whole pipeline with the
// refinement, against the same call on one thread, to the bit and line for line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

#include "device/parallel.h"
#include "driver/trell.h"
#include "support/scenes.h"

namespace {

struct CallResult {
  CTensor<float> forward, backward;
  std::string lines;
};

CallResult runOn(const trl::tools::Scene& scene, int threads) {
  const trl::device::ScopedThreadCount count(threads);
  trl::FlowOptions o;
  o.outerIterations = 1;
  o.innerIterations = 2;
  o.refine = true;
  CallResult r;
  o.lines = [&r](std::string_view text) { r.lines += text; };
  trell(scene.image1, scene.image2, r.forward, r.backward, o);
  return r;
}

bool sameBits(const CTensor<float>& a, const CTensor<float>& b) {
  return a.size() == b.size() && a.size() > 0 &&
         std::memcmp(a.data(), b.data(), sizeof(float) * size_t(a.size())) == 0;
}

// Timing figures differ from run to run; everything else of the lines is the same.
std::string withoutFigures(const std::string& lines) {
  std::string out;
  for (char c : lines)
    if (!(c >= '0' && c <= '9') && c != '.') out += c;
  return out;
}

TEST(TrellSideBySide, BothDirectionsAtOnceEqualTheCallOnOneThread) {
  const trl::tools::Scene scene = sceneOf(48, 40, 1, 7);
  const CallResult one = runOn(scene, 1);
  const CallResult both = runOn(scene, 4);
  EXPECT_TRUE(sameBits(both.forward, one.forward));
  EXPECT_TRUE(sameBits(both.backward, one.backward));
  EXPECT_EQ(withoutFigures(both.lines), withoutFigures(one.lines));
}

}  // namespace
