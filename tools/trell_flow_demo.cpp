#include "tools/trell_flow_demo.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "driver/trell_presets.h"
#include "io/flow_io.h"
#include "io/image_io.h"
#include "scene/scene.h"
#include "tools/conventions.h"
#include "tools/interrupt.h"
#include "view/flow_eval.h"

namespace trl::tools {
namespace {

namespace fs = std::filesystem;

// The colour coding is at full brightness from 2 sqrt(2) times its scale on.
constexpr double kFullBrightness = 2.8284271247461903;
constexpr int kWheelDiameter = 255;

// The largest known motion of the floor: of the pixels that no object covers.
double floorMotion(const Scene& scene) {
  double largest = 0;
  for (int y = 0; y < scene.flow.ySize(); ++y)
    for (int x = 0; x < scene.flow.xSize(); ++x) {
      const float u = scene.flow(x, y, 0), v = scene.flow(x, y, 1);
      if (isUnknownFlow(u, v) ||
          std::any_of(scene.objects.begin(), scene.objects.end(),
                      [x, y](const SceneObject& o) { return o.covers(x, y); }))
        continue;
      largest = std::max(largest, std::hypot(double(u), double(v)));
    }
  return largest;
}

std::string describeObjects(const Scene& scene) {
  const std::size_t n = scene.objects.size();
  if (n == 0) return "background motion only";
  std::string text = n == 1 ? "an object moving " : "objects moving ";
  for (std::size_t k = 0; k < n; ++k) {
    if (k > 0) text += k + 1 < n ? ", " : " and ";
    char motion[32];
    std::snprintf(motion, sizeof motion, "%.1f",
                  std::hypot(scene.objects[k].dx, scene.objects[k].dy));
    text += motion;
  }
  return text + " px";
}

// The image as its PNG file holds it, so that the demo's flow is the flow of
// the files it writes (trell-flow on them gives the same field).
CTensor<float> asWritten(CTensor<float> image) {
  for (int i = 0; i < image.size(); ++i) image[i] = pngSample(image[i]);
  return image;
}

// The length a code shows at full colour for a scale: the scale itself on the wheel, 2 sqrt(2)
// times it in the library's coding.
double fullColourLength(ColorCode code, float scale) {
  return code == ColorCode::Wheel ? scale : kFullBrightness * scale;
}

// Colour key: the vector from the centre of each pixel inside the disc,
// scaled so that the rim shows the length of full colour; white outside.
CTensor<float> colorWheel(int diameter, float maxMotion, ColorCode code) {
  const double centre = 0.5 * (diameter - 1), radius = 0.5 * diameter;
  const double toMotion = fullColourLength(code, maxMotion) / radius;
  CTensor<float> flow(diameter, diameter, 2);
  for (int y = 0; y < diameter; ++y)
    for (int x = 0; x < diameter; ++x) {
      const bool inside = std::hypot(x - centre, y - centre) <= radius;
      flow(x, y, 0) = inside ? static_cast<float>((x - centre) * toMotion) : kUnknownFlow;
      flow(x, y, 1) = inside ? static_cast<float>((y - centre) * toMotion) : kUnknownFlow;
    }
  return colorImage(flow, maxMotion, code);
}

Scene makeDemoScene(const DemoOptions& o) {
  if (o.scene == DemoScene::Plane) {
    PlaneSceneOptions plane{.width = o.width, .height = o.height, .seed = o.seed};
    if (o.objectMotion) {
      plane.minObjectMotion = o.objectMotion->min;
      plane.maxObjectMotion = o.objectMotion->max;
    }
    return makePlaneScene(plane);
  }
  SceneOptions objects{.width = o.width, .height = o.height, .seed = o.seed, .objectCount = 2};
  if (o.objectMotion) {
    objects.minMotion = o.objectMotion->min;
    objects.maxMotion = o.objectMotion->max;
  }
  return makeScene(objects);
}

std::string describe(const DemoOptions& o, const Scene& scene) {
  if (o.scene == DemoScene::Objects) return describeObjects(scene);
  char floor[96];
  std::snprintf(floor, sizeof floor,
                "weakly textured ground plane under perspective, floor motion up to %.1f px, ",
                floorMotion(scene));
  return floor + describeObjects(scene);
}

}  // namespace

void runDemo(const DemoOptions& o) {
  checkSearchRadius(trl::searchRadiusFor(o.method, o.width, o.height), o.width, o.height);
  Scene scene = makeDemoScene(o);
  scene.image1 = asWritten(scene.image1);
  scene.image2 = asWritten(scene.image2);
  makeOutputFolder(o.folder);
  const auto in = [&](const char* name) { return (fs::path(o.folder) / name).string(); };
  const std::vector<std::string> outputs = {
      in("image1.png"),    in("image2.png"),   in("reference.flo"),
      in("reference.png"), in("forward.flo"),  in("forward.png"),
      in("backward.flo"),  in("backward.png"), in("wheel.png")};
  checkOutputs(outputs, {});

  std::printf("trell demo: synthetic %dx%d scene (seed %llu), %s\n", o.width, o.height,
              static_cast<unsigned long long>(o.seed), describe(o, scene).c_str());
  std::fflush(stdout);
  const FlowPair flow = computeFlow(scene.image1, scene.image2, o.method, o.output, "trell-flow");

  // One colour scale for the three fields, so that they compare side by side.
  const float scale = o.maxMotion > 0 ? o.maxMotion : motionScale({&scene.flow});
  StagedFiles staged;
  writePng(scene.image1, outputs[0], &staged);
  writePng(scene.image2, outputs[1], &staged);
  writeFlow(scene.flow, outputs[2], &staged);
  writePng(colorImage(scene.flow, scale, o.colorCode), outputs[3], &staged);
  writeFlow(flow.forward, outputs[4], &staged);
  writePng(colorImage(flow.forward, scale, o.colorCode), outputs[5], &staged);
  writeFlow(flow.backward, outputs[6], &staged);
  writePng(colorImage(flow.backward, scale, o.colorCode), outputs[7], &staged);
  writePng(colorWheel(kWheelDiameter, scale, o.colorCode), outputs[8], &staged);
  throwIfCancelled(o.method.cancel);
  staged.commit();

  std::printf("forward flow against the truth:\n");
  printFlowErrors(stdout, evaluateFlow(flow.forward, scene.flow));
  std::printf("time: %.2f s for both directions on %s\n", flow.seconds,
              threadsText(flow.threads).c_str());
  std::printf(
      "written to %s:\n"
      "  image1.png image2.png        the scene's two images\n"
      "  reference.flo reference.png  the true flow from image1 to image2 (white: unknown)\n"
      "  forward.flo forward.png      the computed flow from image1 to image2\n"
      "  backward.flo backward.png    the computed flow from image2 to image1\n"
      "  wheel.png                    the colour key: hue is the direction, %s the\n"
      "                               length, full at the rim (%.1f px)\n",
      o.folder.c_str(), o.colorCode == ColorCode::Wheel ? "saturation" : "brightness",
      fullColourLength(o.colorCode, scale));
}

}  // namespace trl::tools
