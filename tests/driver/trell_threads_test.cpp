// The whole pipeline gives the same bits on any number of threads: one trell call on the
// large-motion scene with 1, 2 and all processors, and with three times as many threads as
// cores while every core is busy with other work.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "device/parallel.h"
#include "driver/trell.h"
#include "scene/scene.h"
#include "support/busy_threads.h"

namespace {

struct Flows {
  CTensor<float> forward, backward;
};

Flows trellOn(const trl::tools::Scene& scene, int threads) {
  trl::device::setThreadCount(threads);
  Flows f;
  testing::internal::CaptureStdout();
  trell(scene.image1, scene.image2, f.forward, f.backward);
  testing::internal::GetCapturedStdout();
  return f;
}

bool sameBits(const CTensor<float>& a, const CTensor<float>& b) {
  return a.xSize() == b.xSize() && a.ySize() == b.ySize() && a.zSize() == b.zSize() &&
         std::memcmp(a.data(), b.data(), sizeof(float) * size_t(a.size())) == 0;
}

trl::tools::Scene smallScene() {
  trl::tools::SceneOptions o;
  o.width = 160;
  o.height = 120;
  o.objectCount = 1;
  o.seed = 11;
  return trl::tools::makeScene(o);
}

TEST(TrellThreads, OneTwoAndAllThreadsGiveTheSameBits) {
  const trl::tools::Scene scene = smallScene();
  const int saved = trl::device::threadCount();
  const Flows one = trellOn(scene, 1);
  for (const int threads : {2, trl::device::availableCpus()}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const Flows many = trellOn(scene, threads);
    EXPECT_TRUE(sameBits(many.forward, one.forward));
    EXPECT_TRUE(sameBits(many.backward, one.backward));
  }
  trl::device::setThreadCount(saved);
}

TEST(TrellThreads, AnOversubscribedRuntimeBesideBusyCoresGivesTheSameBits) {
  const trl::tools::Scene scene = smallScene();
  const int saved = trl::device::threadCount();
  const Flows one = trellOn(scene, 1);
  const int cores = trl::device::availableCpus();
  Flows loaded;
  {
    const trl::testing::BusyThreads busy(cores);
    loaded = trellOn(scene, 3 * cores);
  }
  trl::device::setThreadCount(saved);
  EXPECT_TRUE(sameBits(loaded.forward, one.forward));
  EXPECT_TRUE(sameBits(loaded.backward, one.backward));
}

}  // namespace
