// The whole pipeline gives the same bits on any number of threads: one trell call on the
// large-motion scene with 1, 2 and all processors.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <string>

#include "driver/trell.h"
#include "tools/scene.h"

namespace {

struct Flows {
  CTensor<float> forward, backward;
};

Flows trellOn(const trl::tools::Scene& scene, int threads) {
  omp_set_num_threads(threads);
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

TEST(TrellThreads, OneTwoAndAllThreadsGiveTheSameBits) {
  trl::tools::SceneOptions o;
  o.width = 160;
  o.height = 120;
  o.objectCount = 1;
  o.seed = 11;
  const trl::tools::Scene scene = trl::tools::makeScene(o);
  const int saved = omp_get_max_threads();
  const Flows one = trellOn(scene, 1);
  for (const int threads : {2, omp_get_num_procs()}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const Flows many = trellOn(scene, threads);
    EXPECT_TRUE(sameBits(many.forward, one.forward));
    EXPECT_TRUE(sameBits(many.backward, one.backward));
  }
  omp_set_num_threads(saved);
}

}  // namespace
