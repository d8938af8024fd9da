// Bad and extreme input at the three flow entry points: what is rejected (before any work, with
// a message that names the entry and the fault, leaving outputs and images as they were) and
// the extreme but valid input that must still give a finite flow of the image's size.
#include "driver/trell_validate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include "driver/trell.h"
#include "driver/trell_hostdescriptors.h"
#include "scene/scene.h"

using testing::HasSubstr;
using testing::StartsWith;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct Parameters {
  float sigma = 0.0f, alpha = 30.0f, beta = 300.0f, gamma = 5.0f, eta = 0.95f;
  int outer = 1, inner = 2;
};

using EntryCall =
    std::function<void(CTensor<float>&, CTensor<float>&, CTensor<float>&, const Parameters&)>;
struct Entry {
  const char* name;
  EntryCall call;
};

const Entry kEntries[] = {
    {"trell",
     [](CTensor<float>& a, CTensor<float>& b, CTensor<float>& flow, const Parameters& p) {
       CTensor<float> backward;
       trell(a, b, flow, backward, p.sigma, p.alpha, p.beta, p.gamma, p.eta, p.outer, p.inner);
     }},
    {"runFlowGPU",
     [](CTensor<float>& a, CTensor<float>& b, CTensor<float>& flow, const Parameters& p) {
       runFlowGPU(a, b, flow, p.sigma, p.alpha, p.beta, p.gamma, p.eta, p.outer, p.inner);
     }},
    {"runFlow",
     [](CTensor<float>& a, CTensor<float>& b, CTensor<float>& flow, const Parameters& p) {
       runFlow(a, b, flow, p.sigma, p.alpha, p.beta, p.gamma, p.eta, p.outer, p.inner);
     }},
};

bool sameBits(const CTensor<float>& a, const CTensor<float>& b) {
  return a.xSize() == b.xSize() && a.ySize() == b.ySize() && a.zSize() == b.zSize() &&
         (a.size() == 0 || std::memcmp(a.data(), b.data(), sizeof(float) * size_t(a.size())) == 0);
}

// Every entry rejects the input with std::invalid_argument "<entry>: ...message...", printing
// nothing and touching neither the images nor the flow.
void expectRejected(const CTensor<float>& image1, const CTensor<float>& image2, const Parameters& p,
                    const std::string& message) {
  for (const Entry& entry : kEntries) {
    SCOPED_TRACE(entry.name);
    CTensor<float> a = image1, b = image2, flow(3, 2, 1, 7.0f);
    const CTensor<float> flowBefore = flow;
    testing::internal::CaptureStdout();
    try {
      entry.call(a, b, flow, p);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), StartsWith(std::string(entry.name) + ": "));
      EXPECT_THAT(e.what(), HasSubstr(message));
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(sameBits(flow, flowBefore));
    EXPECT_TRUE(sameBits(a, image1) && sameBits(b, image2));
  }
}

trl::tools::Scene smallScene(int width = 40, int height = 32) {
  trl::tools::SceneOptions o;
  o.width = width;
  o.height = height;
  o.objectCount = 0;
  return trl::tools::makeScene(o);
}

void expectFiniteFlow(const CTensor<float>& flow, int width, int height) {
  ASSERT_EQ(flow.xSize(), width);
  ASSERT_EQ(flow.ySize(), height);
  ASSERT_EQ(flow.zSize(), 2);
  for (int i = 0; i < flow.size(); ++i) ASSERT_TRUE(std::isfinite(flow[i])) << "at " << i;
}

// trell with its lines dropped; both flows checked.
void expectTrellGivesFiniteFlows(const CTensor<float>& a, const CTensor<float>& b,
                                 const Parameters& p) {
  CTensor<float> forward, backward;
  testing::internal::CaptureStdout();
  trell(a, b, forward, backward, p.sigma, p.alpha, p.beta, p.gamma, p.eta, p.outer, p.inner);
  testing::internal::GetCapturedStdout();
  expectFiniteFlow(forward, a.xSize(), a.ySize());
  expectFiniteFlow(backward, a.xSize(), a.ySize());
}

TEST(EntryInput, ParametersOutOfRangeAreRejected) {
  struct Case {
    const char* name;
    Parameters p;
    const char* message;
  };
  auto with = [](auto change) {
    Parameters p;
    change(p);
    return p;
  };
  const Case cases[] = {
      {"sigma < 0", with([](Parameters& p) { p.sigma = -1.0f; }),
       "sigma must be a finite number >= 0, not -1"},
      {"sigma NaN", with([](Parameters& p) { p.sigma = kNaN; }), "sigma must be"},
      {"alpha < 0", with([](Parameters& p) { p.alpha = -0.5f; }), "alpha must be a finite number"},
      {"alpha NaN", with([](Parameters& p) { p.alpha = kNaN; }), "alpha must be"},
      {"alpha infinite", with([](Parameters& p) { p.alpha = kInf; }), "alpha must be"},
      {"beta NaN", with([](Parameters& p) { p.beta = kNaN; }), "beta must be"},
      {"beta < 0", with([](Parameters& p) { p.beta = -300.0f; }), "beta must be"},
      {"gamma < 0", with([](Parameters& p) { p.gamma = -5.0f; }), "gamma must be"},
      {"gamma NaN", with([](Parameters& p) { p.gamma = kNaN; }), "gamma must be"},
      {"eta 0", with([](Parameters& p) { p.eta = 0.0f; }),
       "eta must lie strictly between 0 and 1, not 0"},
      {"eta 1", with([](Parameters& p) { p.eta = 1.0f; }), "strictly between 0 and 1, not 1"},
      {"eta < 0", with([](Parameters& p) { p.eta = -0.5f; }), "not -0.5"},
      {"eta > 1", with([](Parameters& p) { p.eta = 1.5f; }), "not 1.5"},
      {"eta NaN", with([](Parameters& p) { p.eta = kNaN; }), "not nan"},
      // ln(15 / 32) / ln(0.9999999) levels: days of work on levels of one size.
      {"eta too close to 1", with([](Parameters& p) { p.eta = 0.9999999f; }),
       "pyramid levels for images of 40x32, at most 1000"},
      {"outer < 0", with([](Parameters& p) { p.outer = -1; }),
       "outerIterations must be >= 0, not -1"},
      {"inner < 0", with([](Parameters& p) { p.inner = -7; }),
       "innerIterations must be >= 0, not -7"},
  };
  const trl::tools::Scene scene = smallScene();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectRejected(scene.image1, scene.image2, c.p, c.message);
  }
}

TEST(EntryInput, NonFiniteValuesAreRejectedAndNamed) {
  struct Case {
    const char* name;
    int image, x, y, channel;
    float value;
    const char* message;
  };
  const Case cases[] = {
      {"NaN", 1, 3, 4, 1, kNaN,
       "image1 holds NaN or infinite values (1 NaN, 0 infinite; the first at x 3, y 4, "
       "channel 1)"},
      {"infinite", 2, 39, 31, 2, kInf, "image2 holds NaN or infinite values (0 NaN, 1 infinite"},
      {"negative infinite", 1, 0, 0, 0, -kInf, "image1 holds NaN or infinite values (0 NaN, 1"},
  };
  const trl::tools::Scene scene = smallScene();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CTensor<float> a = scene.image1, b = scene.image2;
    (c.image == 1 ? a : b)(c.x, c.y, c.channel) = c.value;
    expectRejected(a, b, Parameters{}, c.message);
  }
  // Several bad values: counted, the first in memory order named.
  CTensor<float> a = scene.image1;
  a(5, 6, 2) = kNaN;
  a(9, 1, 0) = kInf;
  a(2, 2, 0) = kNaN;
  expectRejected(a, scene.image2, Parameters{},
                 "(2 NaN, 1 infinite; the first at x 9, y 1, channel 0)");
}

// A side of one pixel falls under the 25-pixel rule; a side past 65535 cannot be indexed.
TEST(EntryInput, ImagesOfOnePixelHighOrWideOrBeyondTheLargestSideAreRejected) {
  struct Case {
    int width, height;
    const char* message;
  };
  const Case cases[] = {
      {40, 1, "images of 40x1 are too small for the matching grid"},
      {1, 40, "images of 1x40 are too small"},
      {1, 1, "images of 1x1 are too small"},
      {65536, 25, "images of 65536x25 are too large: at most 65535 pixels per side"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const CTensor<float> image(c.width, c.height, 3, 10.0f);
    expectRejected(image, image, Parameters{}, c.message);
  }
}

// The ends of the parameter ranges are valid: no smoothness, matches or gradient term, no
// iterations, a single pyramid level or a deep one.
TEST(EntryInput, ParametersAtTheEndsOfTheirRangesGiveFiniteFlows) {
  struct Case {
    const char* name;
    Parameters p;
  };
  auto with = [](auto change) {
    Parameters p;
    change(p);
    return p;
  };
  const Case cases[] = {
      {"no iterations", with([](Parameters& p) { p.outer = 0, p.inner = 0; })},
      {"no inner iterations", with([](Parameters& p) { p.inner = 0; })},
      {"alpha 0", with([](Parameters& p) { p.alpha = 0.0f; })},
      {"beta and gamma 0", with([](Parameters& p) { p.beta = 0.0f, p.gamma = 0.0f; })},
      {"everything 0", with([](Parameters& p) { p.alpha = p.beta = p.gamma = 0.0f; })},
      {"tiny eta: one level", with([](Parameters& p) { p.eta = 1e-6f; })},
      {"eta 0.995: 150 levels", with([](Parameters& p) { p.eta = 0.995f; })},
      {"large weights", with([](Parameters& p) { p.alpha = 1e6f, p.beta = 1e6f; })},
      {"wide smoothing", with([](Parameters& p) { p.sigma = 50.0f; })},
  };
  const trl::tools::Scene scene = smallScene();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectTrellGivesFiniteFlows(scene.image1, scene.image2, c.p);
  }
}

// Constant images have no gradient anywhere: no confidence, no match, and nothing that moves.
TEST(EntryInput, ConstantPairHasNoConfidenceAndAZeroFlow) {
  const CTensor<float> image(48, 40, 3, 128.0f);
  CTensor<float> copy = image, ignored;
  CMatrix<float> conf;
  computeConfidence(copy, ignored, conf);
  for (int i = 0; i < conf.size(); ++i) ASSERT_EQ(conf.data()[i], 0.0f) << i;

  CTensor<float> forward, backward;
  testing::internal::CaptureStdout();
  trell(image, image, forward, backward);
  testing::internal::GetCapturedStdout();
  expectFiniteFlow(forward, 48, 40);
  expectFiniteFlow(backward, 48, 40);
  for (int i = 0; i < forward.size(); ++i) EXPECT_LT(std::fabs(forward[i]), 1e-3f) << i;
}

// Texture only in the left third of the first image and only in the right third of the second
// (with different textures): nothing to match, and the flow stays finite.
TEST(EntryInput, PairWithoutTextureOverlapGivesAFiniteFlow) {
  const int w = 96, h = 48;
  CTensor<float> a(w, h, 3, 100.0f), b(w, h, 3, 100.0f);
  std::mt19937 random(7);
  std::uniform_real_distribution<float> grey(0.0f, 255.0f);
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w / 3; ++x) a(x, y, c) = grey(random);
      for (int x = 2 * w / 3; x < w; ++x) b(x, y, c) = grey(random);
    }
  expectTrellGivesFiniteFlows(a, b, Parameters{});
}

// The memory check refuses what would not fit, saying how much is needed and available, as a
// std::bad_alloc; an unknown amount of memory lets everything through.
TEST(EntryInput, MemoryCheckSaysWhatIsNeededAndWhatIsAvailable) {
  const long long gib = 1LL << 30;
  try {
    trl::checkMemory("trell", 8192, 8192, 4 * gib);
    ADD_FAILURE() << "accepted";
  } catch (const std::bad_alloc& e) {
    EXPECT_STREQ(e.what(),
                 "trell: images of 8192x8192 need about 25.2 GiB of memory, 4.0 GiB are available");
  }
  EXPECT_NO_THROW(trl::checkMemory("trell", 8192, 8192, -1));
  EXPECT_NO_THROW(trl::checkMemory("trell", 640, 480, gib));
  EXPECT_THROW(trl::checkMemory("trell", 640, 480, trl::flowMemoryNeeded(640, 480) - 1),
               trl::InsufficientMemory);
  EXPECT_GT(trl::availableMemory(), 0);
}

// The check sees an address-space limit of the process (once it did not, and a failed
// allocation ended the call midway), and counts the refinement on top of the method.
TEST(EntryInput, MemoryCheckSeesTheAddressSpaceLimitAndTheRefinement) {
  const long long mib = 1LL << 20;
  EXPECT_THROW(trl::checkMemory("trell", 640, 480, trl::flowMemoryNeeded(640, 480), 1),
               trl::InsufficientMemory);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const trl::tools::Scene scene = trl::tools::makeSmoothScene(200, 150);
  auto limited = [&] {
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    std::ifstream status("/proc/self/status");
    long long usedKiB = 0;
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmSize:", 0) == 0) usedKiB = std::atoll(line.c_str() + 7);
    limit.rlim_cur = rlim_t(usedKiB * 1024 + 100 * mib);
    if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
    if (trl::availableMemory() > 100 * mib) std::_Exit(4);
    CTensor<float> f, b;
    try {
      trell(scene.image1, scene.image2, f, b, trl::FlowOptions{});
    } catch (const trl::InsufficientMemory& e) {
      std::fprintf(stderr, "%s\n", e.what());
      std::_Exit(0);
    }
    std::_Exit(5);
  };
  EXPECT_EXIT(limited(), testing::ExitedWithCode(0),
              "^trell: images of 200x150 need about 0\\.[0-9] GiB of memory, 0\\.[01] GiB are "
              "available\n$");
}

// Sides past 4096 (the constant tap table's length, a common texture limit) on thin images;
// the memory benchmark runs images of more than 4096 x 4096 pixels.
TEST(EntryInput, SidesLongerThan4096GiveFiniteFlows) {
  for (const auto& [w, h] : {std::pair{4100, 28}, std::pair{28, 4100}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const trl::tools::Scene scene = smallScene(w, h);
    expectTrellGivesFiniteFlows(scene.image1, scene.image2, Parameters{});
  }
}

}  // namespace
