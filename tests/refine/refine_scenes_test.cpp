// What the refinement is for, on known-truth scenes at the demo's size: on the weakly textured
// floor in perspective it cuts the method's error, over the whole image and along the
// objects' outlines; on the large-motion scene it costs nothing. Built for the sanitizers, the
// same calls run on the scenes at half the size with half the motions, and on the floor of the
// first seed alone, where the same figures hold with a wide margin.
#include <gtest/gtest.h>

#include "driver/trell.h"
#include "refine/refine.h"
#include "scene/scene.h"
#include "support/sanitized.h"
#include "view/flow_eval.h"

namespace {

constexpr int kScale = kSanitizedBuild ? 2 : 1;
constexpr int kFloorSeeds = kSanitizedBuild ? 1 : 3;

trl::tools::PlaneSceneOptions floorScene(std::uint64_t seed) {
  trl::tools::PlaneSceneOptions o;
  o.seed = seed;
  o.width /= kScale;
  o.height /= kScale;
  o.minObjectMotion /= kScale;
  o.maxObjectMotion /= kScale;
  o.floorMotion /= kScale;
  return o;
}

trl::tools::SceneOptions largeMotionScene() {
  trl::tools::SceneOptions o;
  o.width /= kScale;
  o.height /= kScale;
  o.minMotion /= kScale;
  o.maxMotion /= kScale;
  return o;
}

struct Errors {
  double all = 0, boundary = 0;
};

// Mean endpoint errors of the method's forward flow and of the same refined (as trell refines
// it, against the method's backward flow), over all known pixels and within 3 px of a motion
// boundary.
void measure(const trl::tools::Scene& scene, Errors& method, Errors& refined) {
  CTensor<float> forward, backward;
  trell(scene.image1, scene.image2, forward, backward, trl::FlowOptions{});
  const CTensor<float> band = trl::tools::motionBoundaryBand(scene.flow);
  method = {trl::tools::evaluateFlow(forward, scene.flow).endpointError,
            trl::tools::evaluateFlow(forward, scene.flow, &band).endpointError};
  trl::refine::refineFlow(scene.image1, scene.image2, forward, backward);
  refined = {trl::tools::evaluateFlow(forward, scene.flow).endpointError,
             trl::tools::evaluateFlow(forward, scene.flow, &band).endpointError};
}

TEST(RefineScenes, OnTheSlantedFloorTheErrorFallsByAThirdAndAtBoundariesByAFifth) {
  Errors method, refined;
  for (std::uint64_t seed = 1; seed <= kFloorSeeds; ++seed) {
    Errors m, r;
    measure(trl::tools::makePlaneScene(floorScene(seed)), m, r);
    std::printf("plane scene seed %llu: method %.3f px (boundaries %.3f), refined %.3f (%.3f)\n",
                static_cast<unsigned long long>(seed), m.all, m.boundary, r.all, r.boundary);
    method.all += m.all / kFloorSeeds;
    method.boundary += m.boundary / kFloorSeeds;
    refined.all += r.all / kFloorSeeds;
    refined.boundary += r.boundary / kFloorSeeds;
  }
  EXPECT_LE(refined.all, 0.7 * method.all);
  EXPECT_LE(refined.boundary, 0.8 * method.boundary);
}

TEST(RefineScenes, OnTheLargeMotionSceneItIsNoWorse) {
  Errors method, refined;
  measure(trl::tools::makeScene(largeMotionScene()), method, refined);
  std::printf("demo scene: method %.3f px, refined %.3f\n", method.all, refined.all);
  EXPECT_LE(refined.all, method.all + 0.05);
}

}  // namespace
