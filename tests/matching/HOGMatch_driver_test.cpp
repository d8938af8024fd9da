// The matching driver: the grid and its printed lines, identical images, the one-point image,
// the known displacement of a moving object, the host-array forms against the device driver,
// the running timers and the rejected inputs.
#include "matching/HOGMatch_driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "scene/scene.h"
#include "support/device_failure.h"
#include "support/scenes.h"
#include "tests/matching/search_fixture.h"

using namespace trl::device;
using testing::ContainsRegex;
using testing::HasSubstr;
using testing::MatchesRegex;
using trl::test::GpuPlane;

namespace {

// Two device images and the three field planes the driver fills.
struct DeviceMatch {
  // These two come before the planes because members are initialised in declaration order, and the
  // constructor sizes each plane from them.
  int width, height;
  GpuPlane img1, img2, u, v, weight;
  DeviceMatch(const CTensor<float>& a, const CTensor<float>& b)
      : width(a.xSize()),
        height(a.ySize()),
        img1(width, height, 3),
        img2(width, height, 3),
        u(width, height),
        v(width, height),
        weight(width, height) {
    img1.upload(std::vector<float>(a.data(), a.data() + a.size()));
    img2.upload(std::vector<float>(b.data(), b.data() + b.size()));
  }
  // Runs the driver with its standard output captured and returns the printed text; the results
  // stay in u, v and weight for the caller to read.
  std::string run() {
    testing::internal::CaptureStdout();
    // Height goes before width, and the one pitch passed has to hold for all five planes, which is
    // why they are all built with the same width.
    gCreateAndMatchHOG(img1.data(), img2.data(), u.data(), v.data(), weight.data(), height, width,
                       img1.pitch(), 3);
    return testing::internal::GetCapturedStdout();
  }
  int accepted() {
    int n = 0;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) n += weight.at(x, y) > 0.0f;
    return n;
  }
};

// The driver's grid: every fourth pixel, at least 12 from the borders. With width 25 only x = 12
// satisfies 12 <= x < 13, and with width 24 nothing does.
bool onGrid(int x, int y, int width, int height) {
  return x >= 12 && y >= 12 && x < width - 12 && y < height - 12 && x % 4 == 0 && y % 4 == 0;
}

TEST(CreateAndMatchHOG, IdenticalImagesMatchThemselvesAndPrintTheirLines) {
  const trl::tools::Scene scene = sceneOf(100, 64, 0, 4);
  DeviceMatch m(scene.image1, scene.image1);
  // The timer is a global that keeps accumulating, so only its growth across this run can be
  // checked, not its value.
  const double matchBefore = timer_hogmatch;
  const std::string out = m.run();
  // Width 100: 19 points per row (x = 12 .. 84); height 64: 10 rows.
  EXPECT_THAT(out, MatchesRegex("19 10 100 64\nHOG creation = [0-9]+\\.[0-9]{6} msec\n"
                                "HOG match = [0-9]+\\.[0-9]{6} msec\n"));
  EXPECT_GT(timer_hogmatch, matchBefore);
  int accepted = 0;
  for (int y = 0; y < m.height; ++y)
    for (int x = 0; x < m.width; ++x) {
      const float w = m.weight.at(x, y);
      // Off the grid the driver has to leave exact zeros. ASSERT stops at the first bad pixel
      // instead of reporting thousands.
      if (!onGrid(x, y, m.width, m.height)) {
        ASSERT_EQ(w, 0.0f) << x << "," << y;
        ASSERT_EQ(m.u.at(x, y), 0.0f);
        continue;
      }
      // A point either was skipped or matched itself at distance 0 with a runner-up d2 > 0,
      // so its weight is d2 * 1e6.
      EXPECT_EQ(m.u.at(x, y), 0.0f);
      EXPECT_EQ(m.v.at(x, y), 0.0f);
      if (w > 0.0f) {
        ++accepted;
        // By the d2 * 1e6 rule, 1e4 corresponds to a runner-up distance of 0.01.
        EXPECT_GE(w, 1e4f);
      }
    }
  // More than 95 of the 190 grid points must be accepted, so a driver that skips nearly everything
  // cannot pass on the zero displacements alone.
  EXPECT_GT(accepted, 19 * 10 / 2);

  // The timers are running totals: a second run prints the sum.
  const double creation = timer_hogc;
  const std::string again = m.run();
  EXPECT_GT(timer_hogc, creation);
  char line[64];
  // The expected line is built from the timer after the run. Nothing changes the timer in between,
  // so %f reproduces the printed digits exactly.
  std::snprintf(line, sizeof line, "HOG creation = %f msec\n", timer_hogc);
  EXPECT_THAT(again, HasSubstr(line));
}

TEST(CreateAndMatchHOG, TwentyFiveByTwentyFiveHasOnePoint) {
  const trl::tools::Scene scene = sceneOf(25, 25, 0, 2);
  DeviceMatch m(scene.image1, scene.image1);
  EXPECT_THAT(m.run(), testing::StartsWith("1 1 25 25\n"));
  // Its only candidate is itself, with no runner-up: weight 1 unless its confidence is low.
  EXPECT_EQ(m.accepted(), m.weight.at(12, 12) > 0.0f ? 1 : 0);
  if (m.weight.at(12, 12) > 0.0f) {
    EXPECT_EQ(m.weight.at(12, 12), 1.0f);
  }
  EXPECT_EQ(m.u.at(12, 12), 0.0f);
}

// A textured object moving 40 to 80 pixels over a background moving a few: the accepted
// matches at grid points inside the object (and visible in both images) carry the object's
// displacement to within a pixel, and some are accepted there.
TEST(CreateAndMatchHOG, MatchesOnAMovingObjectCarryItsDisplacement) {
  const trl::tools::Scene scene = sceneOf(320, 240, 1, 11);
  const trl::tools::SceneObject& o = scene.objects[0];
  // Checks the premise of the test: if the scene generator gave a smaller motion, the
  // large-displacement case would no longer be covered.
  ASSERT_GE(std::hypot(o.dx, o.dy), 40.0);
  DeviceMatch m(scene.image1, scene.image2);
  m.run();
  int onObject = 0, right = 0, background = 0, backgroundRight = 0;
  for (int y = 0; y < m.height; ++y)
    for (int x = 0; x < m.width; ++x) {
      // Written as a negated comparison so that a NaN weight is skipped as well as a zero one.
      if (!(m.weight.at(x, y) > 0.0f)) continue;
      const float fu = scene.flow(x, y, 0), fv = scene.flow(x, y, 1);
      if (trl::tools::isUnknownFlow(fu, fv)) continue;
      const bool close =
          std::fabs(m.u.at(x, y) - fu) <= 1.0f && std::fabs(m.v.at(x, y) - fv) <= 1.0f;
      // A pixel counts as object by its true flow, not by its shape: both components must be
      // within one pixel of the object's displacement.
      const bool object = std::fabs(fu - o.dx) < 1.0 && std::fabs(fv - o.dy) < 1.0;
      onObject += object;
      right += object && close;
      background += !object;
      backgroundRight += !object && close;
    }
  // This minimum comes first because the 9/10 check below would hold trivially for zero matches.
  // That check uses integer division: 15 matches need 135 / 10 = 13 right ones.
  EXPECT_GE(onObject, 10);
  EXPECT_GE(right, onObject * 9 / 10) << right << " of " << onObject;
  EXPECT_GE(backgroundRight, background * 9 / 10) << backgroundRight << " of " << background;
}

TEST(CreateAndMatchHOG, HostArrayFormsAgreeWithTheDeviceDriver) {
  const trl::tools::Scene scene = sceneOf(120, 112, 1, 6);
  const int w = 120, h = 112, n = w * h;
  DeviceMatch m(scene.image1, scene.image2);
  m.run();

  std::vector<float> img1(scene.image1.data(), scene.image1.data() + 3 * n);
  std::vector<float> img2(scene.image2.data(), scene.image2.data() + 3 * n);
  // The -1 fill makes entries that the wrapper fails to write show up against the device planes,
  // which hold zeros off the grid.
  std::vector<float> u(n, -1.0f), v(n, -1.0f), weight(n, -1.0f);
  testing::internal::CaptureStdout();
  createAndMatchHOG(img1.data(), img2.data(), u.data(), v.data(), weight.data(), h, w, 3);
  EXPECT_THAT(testing::internal::GetCapturedStdout(), testing::EndsWith("msec\nHog over\n"));
  EXPECT_EQ(u, m.u.download());
  EXPECT_EQ(v, m.v.download());
  EXPECT_EQ(weight, m.weight.download());

  // The matcher of host fields: its grid starts at 4, and where it meets the device grid it
  // gives the same entries.
  std::vector<float> hog1(15 * size_t(n)), hog2(15 * size_t(n)), conf(n);
  // The output of the preparing calls is captured and dropped. gtest allows one stdout capture at
  // a time, so this one is closed before the capture around HOGMatch begins.
  testing::internal::CaptureStdout();
  ComputeHOGGPU(img1.data(), hog1.data(), 3, w, h);
  ComputeHOGGPU(img2.data(), hog2.data(), 3, w, h);
  computeConfidenceGPU(img1.data(), nullptr, conf.data(), h, w, 3);
  testing::internal::GetCapturedStdout();
  std::vector<float> hu(n, -1.0f), hv(n, -1.0f), hw(n, -1.0f);
  testing::internal::CaptureStdout();
  // The argument order differs from createAndMatchHOG: the weight comes before the two
  // displacements, and width before height.
  HOGMatch(img1.data(), img2.data(), hog1.data(), hog2.data(), conf.data(), hw.data(), hu.data(),
           hv.data(), w, h);
  const std::string out = testing::internal::GetCapturedStdout();
  // The energies at (108, 108) and (72, 206): the second pixel lies outside this image.
  EXPECT_THAT(out, MatchesRegex("[-0-9.]+ [-0-9.]+ \n108,108: E1=[0-9.]+ E2=[0-9.]+ E2'=nan \n"
                                "GPU Match\n(.*\n)*Hog over\n"));
  EXPECT_THAT(out, ContainsRegex("consistency check passed : [0-9]+ : [0-9]+ [0-9]+ -> "));
  int forwardLines = 0, failedLines = 0, passedLines = 0;
  // Walks the output line by line; each line ends at a newline, which is left out of the
  // substring.
  for (size_t begin = 0, end; (end = out.find('\n', begin)) != std::string::npos; begin = end + 1) {
    const std::string line = out.substr(begin, end - begin);
    forwardLines +=
        testing::Matches(MatchesRegex("[0-9]+: -?[0-9]+ -?[0-9]+ [0-9.]+ [0-9.]+ "))(line);
    // rfind with position 0 can only match at the start, so this is a prefix test.
    failedLines += line.rfind("consistency check failed", 0) == 0;
    passedLines += line.rfind("consistency check passed", 0) == 0;
  }
  // Forward matches and failed checks share one limit of ten lines, while passed checks have their
  // own.
  EXPECT_LE(forwardLines + failedLines, 10);
  EXPECT_LE(passedLines, 10);
  int common = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const size_t i = size_t(y) * w + x;
      // Both grids step by 4, so each driver grid point is also a point of the host matcher.
      // Points only the latter visits, such as (8, 8), fall through both branches unchecked, as
      // their weight may be zero or not.
      if (onGrid(x, y, w, h)) {
        ++common;
        EXPECT_EQ(hw[i], weight[i]) << x << "," << y;
        EXPECT_EQ(hu[i], u[i]);
        EXPECT_EQ(hv[i], v[i]);
      } else if (x % 4 != 0 || y % 4 != 0 || x < 4 || y < 4 || x >= w - 4 || y >= h - 4) {
        EXPECT_EQ(hw[i], 0.0f);
      }
    }
  // Guards against an empty comparison; at 120x112 the shared grid has 24 * 22 = 528 points.
  EXPECT_GT(common, 0);
}

TEST(CreateAndMatchHOG, RejectsInputsWithoutGridOrColour) {
  struct Bad {
    const char* name;
    // pitchShrink is subtracted from the real pitch, so a case can pass a wrong pitch while its
    // planes stay properly allocated.
    int width, height, channels, pitchShrink;
    const char* message;
  };
  const Bad cases[] = {
      {"width 24", 24, 40, 3, 0, "images of 24x40 are too small for the matching grid"},
      {"height 24", 40, 24, 3, 0, "images of 40x24 are too small"},
      {"one channel", 40, 40, 1, 0, "three channels, got 1"},
      {"pitch below width", 40, 40, 3, 100, "pitch"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    // The image has three channels even in the one-channel case; only the count handed to the
    // driver is wrong.
    GpuPlane img(c.width, c.height, 3), u(c.width, c.height), v(c.width, c.height),
        weight(c.width, c.height);
    testing::internal::CaptureStdout();
    try {
      gCreateAndMatchHOG(img.data(), img.data(), u.data(), v.data(), weight.data(), c.height,
                         c.width, img.pitch() - c.pitchShrink, c.channels);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
    // Rejection has to come before the driver prints its grid line or clears any plane, so the
    // output is empty and the weight still holds its initial fill.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(weight.at(0, 0), GpuPlane::kPad);  // untouched
  }
  // One buffer serves as every argument, sized for the largest, a 15-bin field of 8x20. With a
  // margin of 4 on both sides, width 8 leaves no column, since 4 <= x < 4 is empty.
  std::vector<float> small(15 * 8 * 20, 0.0f);
  EXPECT_THROW(HOGMatch(small.data(), small.data(), small.data(), small.data(), small.data(),
                        small.data(), small.data(), small.data(), 8, 20),
               std::invalid_argument);
}

TEST(CreateAndMatchHOGFailureTest, AFailedClearThrows) {
  const trl::tools::Scene scene = sceneOf(40, 40, 0, 1);
  DeviceMatch m(scene.image1, scene.image1);
  // Sized like a real plane with u's pitch, so that the kind of memory is the only thing wrong
  // with it.
  std::vector<float> hostPlane(size_t(m.u.pitch()) * 40);  // not device memory
  EXPECT_TRUE(trl::testing::failsOnDevice(
      [&] {
        gCreateAndMatchHOG(m.img1.data(), m.img2.data(), m.u.data(), m.v.data(), hostPlane.data(),
                           40, 40, m.img1.pitch(), 3);
      },
      "Cuda error in file 'matching/HOGMatch_driver.cpp' in line [0-9]+ : "));
}

}  // namespace
