// CPU reference driver: the eight-candidate search against the plain one, the re-verification
// lines for an agreeing and for a tampered device field, the input checks, and the host and
// device paths on the synthetic large-motion scene against its known flow.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "device/parallel.h"
#include "driver/trell.h"
#include "driver/trell_hostdescriptors.h"
#include "matching/HOGMatch_driver.h"
#include "scene/scene.h"
#include "support/scenes.h"

namespace {

using trl::driver::SearchField;
using trl::driver::SearchResult;

// Host descriptors, confidence and energies of a scene, and the device match field.
struct Matched {
  CTensor<float> image1, image2, hog1, hog2;
  CMatrix<float> conf;
  std::vector<float> energy1, energy2;
  float meanConf = 0;
  CTensor<float> matchU, matchV, matchWeight;
  explicit Matched(const trl::tools::Scene& s) : image1(s.image1), image2(s.image2) {
    const int w = image1.xSize(), h = image1.ySize();
    computeHOG(image1, hog1);
    computeConfidence(image1, image2, conf);
    computeHOG(image2, hog2);
    energy1 = trl::driver::descriptorEnergy(hog1);
    energy2 = trl::driver::descriptorEnergy(hog2);
    float sum = 0;
    for (int i = 0; i < conf.size(); ++i) sum += conf[i];
    meanConf = sum / float(conf.size());
    matchU = matchV = matchWeight = CTensor<float>(w, h, 1, 0.0f);
    testing::internal::CaptureStdout();
    HOGMatch(image1.data(), image2.data(), hog1.data(), hog2.data(), conf.data(),
             matchWeight.data(), matchU.data(), matchV.data(), w, h);
    testing::internal::GetCapturedStdout();
  }
  SearchField first() const { return {hog1.data(), energy1.data(), image1.data()}; }
  SearchField second() const { return {hog2.data(), energy2.data(), image2.data()}; }
  std::string verify() const {
    testing::internal::CaptureStdout();
    trl::driver::verifyMatches(first(), second(), conf, meanConf, matchU, matchV, matchWeight);
    return testing::internal::GetCapturedStdout();
  }
};

std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) lines.push_back(line);
  return lines;
}

TEST(HostSearch, EightCandidatePathGivesThePlainBits) {
  const Matched m(sceneOf(120, 96, 1, 3));
  const int w = 120, h = 96;
  struct Case {
    int x, y, xmin, xmax, ymin, ymax;
  };
  // Windows of widths 1, 7, 8, 9 and 97 columns, forward and backward margins.
  const Case cases[] = {{40, 40, 40, 40, 40, 40},  {20, 30, 12, 18, 12, 40},
                        {60, 50, 30, 37, 20, 60},  {12, 12, 12, 20, 12, 12},
                        {60, 48, 12, 107, 12, 83}, {8, 8, 4, 115, 4, 91}};
  for (const Case& c : cases) {
    for (bool backward : {false, true}) {
      SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y) + (backward ? " back" : ""));
      const SearchField s = backward ? m.second() : m.first(),
                        t = backward ? m.first() : m.second();
      const SearchResult fast =
          trl::driver::searchWindow(s, t, w, h, c.x, c.y, c.xmin, c.xmax, c.ymin, c.ymax, true);
      const SearchResult plain =
          trl::driver::searchWindow(s, t, w, h, c.x, c.y, c.xmin, c.xmax, c.ymin, c.ymax, false);
      EXPECT_EQ(fast.best, plain.best);
      EXPECT_EQ(fast.second, plain.second);
      EXPECT_EQ(fast.bestX, plain.bestX);
      EXPECT_EQ(fast.bestY, plain.bestY);
      EXPECT_EQ(fast.secondX, plain.secondX);
      EXPECT_EQ(fast.secondY, plain.secondY);
    }
  }
  // A point matched against its own image finds itself at distance 0.
  const SearchResult self =
      trl::driver::searchWindow(m.first(), m.first(), w, h, 60, 48, 12, 107, 12, 83);
  EXPECT_EQ(self.best, 0.0f);
  EXPECT_EQ(self.bestX, 60);
  EXPECT_EQ(self.bestY, 48);
  EXPECT_GT(self.second, 0.0f);
}

TEST(HostVerification, AgreeingFieldPrintsOnlyReportsAndRunnerUpFreeWeights) {
  Matched m(sceneOf(120, 96, 1, 3));
  const std::string out = m.verify();
  // The searches run on the pool; the lines do not depend on it.
  const int saved = trl::device::threadCount();
  trl::device::setThreadCount(1);
  const std::string serial = m.verify();
  trl::device::setThreadCount(saved);
  EXPECT_EQ(out, serial);
  EXPECT_THAT(linesStartingWith(out, "Error U"), testing::IsEmpty()) << out;
  EXPECT_THAT(linesStartingWith(out, "Error V"), testing::IsEmpty()) << out;
  // The host weight has no case for a missing runner-up: those matches are always reported.
  for (const std::string& line : linesStartingWith(out, "Error C"))
    EXPECT_THAT(line, testing::HasSubstr(" 1000000000.000000 - ")) << line;
  const auto first = linesStartingWith(out, "0 : ");
  ASSERT_EQ(first.size(), 1u) << out;
  EXPECT_EQ(linesStartingWith(out, "9 : ").size(), 1u);
  EXPECT_EQ(linesStartingWith(out, "10 : ").size(), 0u);

  // Tamper with the device field at the first reported point (its backward search returns on
  // this scene, so the comparison runs there).
  int x = 0, y = 0, bx = 0, by = 0;
  ASSERT_EQ(std::sscanf(first[0].c_str(), "0 : %d %d -> %d %d", &x, &y, &bx, &by), 4);
  m.matchU(x, y, 0) += 3.0f;
  m.matchV(x, y, 0) -= 2.0f;
  m.matchWeight(x, y, 0) += 0.5f;
  const std::string tampered = m.verify();
  const std::string at = " " + std::to_string(x) + " " + std::to_string(y) + " : ";
  const auto u = linesStartingWith(tampered, "Error U" + at);
  const auto v = linesStartingWith(tampered, "Error V" + at);
  ASSERT_EQ(u.size(), 1u) << tampered;
  ASSERT_EQ(v.size(), 1u) << tampered;
  EXPECT_EQ(linesStartingWith(tampered, "Error C" + at).size(), 1u) << tampered;
  // x, y : bx, x, backward x, bx - x, the device value, the runner-up's position
  EXPECT_THAT(u[0], testing::StartsWith("Error U" + at + std::to_string(bx) + " " +
                                        std::to_string(x) + " "));
  EXPECT_THAT(v[0], testing::StartsWith("Error V" + at + std::to_string(by) + " " +
                                        std::to_string(y) + " " + std::to_string(by - y) + " "));

  // No point reaches an eighth of a huge mean confidence: nothing is searched or printed.
  testing::internal::CaptureStdout();
  trl::driver::verifyMatches(m.first(), m.second(), m.conf, 1e30f, m.matchU, m.matchV,
                             m.matchWeight);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(RunFlow, RejectsWhatTrellRejectsBeforeAnyWork) {
  const trl::tools::Scene scene = sceneOf(40, 32, 0, 1);
  const trl::tools::Scene wider = sceneOf(41, 32, 0, 1);
  const trl::tools::Scene tiny = sceneOf(24, 40, 0, 1);
  CTensor<float> two(40, 32, 2, 1.0f);
  struct Case {
    const char* what;
    const CTensor<float>&a, &b;
    float eta;
    int outer;
  };
  const Case cases[] = {{"extents", scene.image1, wider.image2, 0.95f, 5},
                        {"channels", two, two, 0.95f, 5},
                        {"too small", tiny.image1, tiny.image2, 0.95f, 5},
                        {"eta", scene.image1, scene.image2, 1.0f, 5},
                        {"iterations", scene.image1, scene.image2, 0.95f, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CTensor<float> a(c.a), b(c.b), flow(3, 2, 1, 5.0f);
    testing::internal::CaptureStdout();
    EXPECT_THROW(runFlow(a, b, flow, 1.0f, 30, 300, 5, c.eta, c.outer, 10), std::invalid_argument);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(flow.xSize(), 3);
    EXPECT_EQ(a[0], c.a[0]);  // not smoothed
  }
}

// Endpoint errors of a flow against the scene's reference over one region: the object (pixels
// whose reference is the object's motion) or the background.
struct ErrorFigures {
  double median = 0, within3 = 0;
  int count = 0;
};
ErrorFigures figures(const CTensor<float>& flow, const trl::tools::Scene& scene, bool object) {
  const trl::tools::SceneObject& o = scene.objects[0];
  std::vector<double> errors;
  for (int y = 0; y < flow.ySize(); ++y)
    for (int x = 0; x < flow.xSize(); ++x) {
      const float fu = scene.flow(x, y, 0), fv = scene.flow(x, y, 1);
      if (trl::tools::isUnknownFlow(fu, fv)) continue;
      const bool onObject = std::fabs(fu - o.dx) < 1.0 && std::fabs(fv - o.dy) < 1.0;
      if (onObject != object) continue;
      errors.push_back(std::hypot(flow(x, y, 0) - fu, flow(x, y, 1) - fv));
    }
  ErrorFigures f;
  f.count = int(errors.size());
  if (errors.empty()) return f;
  std::sort(errors.begin(), errors.end());
  f.median = errors[errors.size() / 2];
  f.within3 = double(std::count_if(errors.begin(), errors.end(), [](double e) { return e < 3; })) /
              double(errors.size());
  return f;
}

double lastValue(const std::string& out, const std::string& label) {
  const size_t at = out.rfind(label);
  return at == std::string::npos ? NAN : std::stod(out.substr(at + label.size()));
}

// The large-motion scene: a textured object moving over 40 pixels on a background moving a
// few. Only the matches let a coarse-to-fine solve follow the object, so a median error below
// a pixel on the object shows that both paths found, kept and used them; the background checks
// the variational part. Both paths solve the same energy with different solvers (SOR against
// conjugate gradients) and different descriptor arithmetic, so they are compared with the
// truth rather than with each other.
TEST(RunFlow, HostAndDevicePathsRecoverTheLargeMotionScene) {
  const int w = 200, h = 150;
  const trl::tools::Scene scene = sceneOf(w, h, 1, 4);
  ASSERT_GE(std::hypot(scene.objects[0].dx, scene.objects[0].dy), 40.0);

  CTensor<float> a(scene.image1), b(scene.image2), device;
  testing::internal::CaptureStdout();
  runFlowGPU(a, b, device, 0.0f, 30.0f, 300.0f, 5.0f, 0.95f, 5, 10);
  const std::string gpuOut = testing::internal::GetCapturedStdout();

  CTensor<float> c(scene.image1), d(scene.image2), host;
  testing::internal::CaptureStdout();
  runFlow(c, d, host, 0.0f, 30.0f, 300.0f, 5.0f, 0.95f, 5, 10);
  const std::string out = testing::internal::GetCapturedStdout();

  for (const CTensor<float>* flow : {&host, &device}) {
    SCOPED_TRACE(flow == &host ? "runFlow" : "runFlowGPU");
    ASSERT_EQ(flow->xSize(), w);
    ASSERT_EQ(flow->ySize(), h);
    ASSERT_EQ(flow->zSize(), 2);
    const ErrorFigures object = figures(*flow, scene, true);
    const ErrorFigures background = figures(*flow, scene, false);
    ASSERT_GT(object.count, 1000);
    EXPECT_LT(object.median, 1.0);
    EXPECT_GT(object.within3, 0.6);
    EXPECT_LT(background.median, 1.0);
    EXPECT_GT(background.within3, 0.95);
  }

  // The driver's own lines, first and last; no disagreement with the device search. Too small
  // for its fixed diagnostic pixels, it leaves that line to the matcher (with "nan").
  EXPECT_THAT(out, testing::StartsWith("avg = "));
  EXPECT_EQ(linesStartingWith(out, "108,108: ").size(), 1u);
  EXPECT_THAT(out, testing::ContainsRegex("\nz=3 \nFilter time = [0-9.]+ \nVar time = "
                                          "[0-9.]+ sec\n$"));
  EXPECT_THAT(linesStartingWith(out, "Error U"), testing::IsEmpty());
  EXPECT_THAT(linesStartingWith(out, "Error V"), testing::IsEmpty());
  // The timers are the device driver's and keep its earlier run.
  EXPECT_GE(lastValue(out, "Var time = "), lastValue(gpuOut, "Total time = "));
  EXPECT_GE(lastValue(out, "Filter time = "), lastValue(gpuOut, "Filter time = "));
}

}  // namespace
