// trell-flow --demo: the whole tool on a synthetic scene with a known flow, so
// that a newcomer sees the method work, the files it writes and how far it is
// from the truth, without images of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "view/flow_color.h"
#include "view/flow_run.h"

namespace trl::tools {

// The demo's scenes: makeScene's textured background in a smooth motion with
// two objects moving 40 to 80 px, or makePlaneScene's weakly textured floor in
// perspective with three objects moving 5 to 30 px.
enum class DemoScene { Objects, Plane };

struct DemoOptions {
  std::string folder = "trell-demo";
  DemoScene scene = DemoScene::Objects;
  int width = 640, height = 480;
  std::uint64_t seed = 1;
  struct MotionRange {
    double min, max;
  };
  std::optional<MotionRange> objectMotion;  // pixels; unset: the scene's own range
  FlowOptions method;
  float maxMotion = 0;  // colour scale; 0: motionScale of the true flow
  ColorCode colorCode = ColorCode::Wheel;
  FlowOutput output = FlowOutput::Progress;
};

// Generates the scene, computes both flows, writes into the folder (created if
// missing, its parent must exist) image1.png and image2.png, reference.flo,
// forward.flo, backward.flo, the colour image of each flow (same name, .png,
// one scale for all three) and the colour key wheel.png, then prints the
// forward flow's error figures against the truth, the time the computation
// took with the core count, and what the files are.
// Throws FileError or std::invalid_argument; on failure no file is written.
void runDemo(const DemoOptions& options);

}  // namespace trl::tools
