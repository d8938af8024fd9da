// Synthetic image pairs: both images are point samples of continuous
// procedural textures, so image2(x + flow(x)) equals image1(x) exactly where
// the flow is known. The motions and the projections are rational arithmetic
// as the textures are (see scene_texture.h), so a seed gives the same bytes on
// every machine that builds with -ffp-contract=off.
#include "scene/scene.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <string>

#include "device/parallel.h"
#include "scene/scene_texture.h"

namespace trl::tools {
namespace {

using scene_parts::checkSize;
using scene_parts::Rotation;
using scene_parts::rotationFromHalfTangent;
using scene_parts::SceneRandom;
using scene_parts::Texture;

// Background motion p -> centre + m * (p - centre) + shift.
struct Affine {
  double m00 = 1, m01 = 0, m10 = 0, m11 = 1;
  double centerX = 0, centerY = 0, shiftX = 0, shiftY = 0;

  void apply(double x, double y, double& outX, double& outY) const {
    const double px = x - centerX, py = y - centerY;
    outX = centerX + (m00 * px + m01 * py) + shiftX;
    outY = centerY + (m10 * px + m11 * py) + shiftY;
  }
  void applyInverse(double x, double y, double& outX, double& outY) const {
    const double det = m00 * m11 - m01 * m10;
    const double px = x - centerX - shiftX, py = y - centerY - shiftY;
    outX = centerX + (m11 * px - m01 * py) / det;
    outY = centerY + (m00 * py - m10 * px) / det;
  }
};

struct MovingObject {
  SceneObject shape;
  Texture texture;

  // Is the first-image point (x, y) inside the object?
  bool containsInFirst(double x, double y) const { return shape.covers(x, y); }
  bool containsInSecond(double x, double y) const {
    return shape.covers(x - shape.dx, y - shape.dy);
  }
};

// The background of makeScene: a texture in an affine motion.
struct AffineBackground {
  Texture texture;
  Affine motion;

  explicit AffineBackground(SceneRandom& random) : texture(random) {}

  void sampleFirst(double x, double y, float rgb[3]) const { texture.sample(x, y, rgb); }
  // Where the first image's point (x, y) is in the second image; false if the
  // camera cannot see it there.
  bool move(double x, double y, double& tx, double& ty) const {
    motion.apply(x, y, tx, ty);
    return true;
  }
  void sampleSecond(double x, double y, float rgb[3]) const {
    double bx, by;
    motion.applyInverse(x, y, bx, by);
    texture.sample(bx, by, rgb);
  }
};

// The floor of makePlaneScene in the first camera's frame, the camera's
// height the unit of length: the plane Y = 1 (Y down, Z forward), seen by a
// pinhole camera of focal length `focal` pixels with its horizon on the row
// horizonY < 0 (above the image) and its optical axis on the column centerX.
// Row y sees the floor at depth Z = focal / (y - horizonY), the point (x, y)
// at X = (x - centerX) / (y - horizonY). The second camera stands at
// (shiftX, 0, shiftZ), turned by `yaw` about the vertical: P2 = R (P1 - T),
// R = [[c, 0, -s], [0, 1, 0], [s, 0, c]]. Image to floor to image is the
// plane's homography, composed here of divisions, products and sums alone.
struct Floor {
  Texture texture;
  double contrast = 1;
  double centerX = 0, horizonY = -1, focal = 1;
  double textureScale = 1;  // texture units per unit of length on the floor
  Rotation yaw;
  double shiftX = 0, shiftZ = 0;

  explicit Floor(SceneRandom& random) : texture(random) {}

  // The floor point (X, Z) that the point (x, y) of either image sees, in
  // that camera's frame.
  void toFloor(double x, double y, double& floorX, double& floorZ) const {
    const double below = y - horizonY;
    floorX = (x - centerX) / below;
    floorZ = focal / below;
  }
  // A pixel of the first camera at depth Z covers textureScale Z / focal
  // texture units across the floor and Z times that along it.
  void sampleAt(double floorX, double floorZ, float rgb[3]) const {
    const double depth = std::fabs(floorZ);
    const double footprint = textureScale * depth / focal * std::max(1.0, depth);
    texture.sampleFiltered(textureScale * floorX, textureScale * floorZ, contrast, footprint, rgb);
  }

  void sampleFirst(double x, double y, float rgb[3]) const {
    double floorX, floorZ;
    toFloor(x, y, floorX, floorZ);
    sampleAt(floorX, floorZ, rgb);
  }
  bool move(double x, double y, double& tx, double& ty) const {
    double floorX, floorZ;
    toFloor(x, y, floorX, floorZ);
    const double px = floorX - shiftX, pz = floorZ - shiftZ;
    const double x2 = yaw.c * px - yaw.s * pz, z2 = yaw.s * px + yaw.c * pz;
    if (!(z2 > 0.0)) return false;  // behind the second camera
    tx = centerX + focal * x2 / z2;
    ty = horizonY + focal / z2;
    return true;
  }
  // P1 = R^T P2 + T.
  void sampleSecond(double x, double y, float rgb[3]) const {
    double x2, z2;
    toFloor(x, y, x2, z2);
    sampleAt(yaw.c * x2 + yaw.s * z2 + shiftX, yaw.c * z2 - yaw.s * x2 + shiftZ, rgb);
  }
};

// A background and the objects in front of it, in depth order.
template <class Background>
struct LayeredModel {
  int width = 0, height = 0;
  Background background;
  std::vector<MovingObject> objects;

  explicit LayeredModel(SceneRandom& random) : background(random) {}

  // Index of the front-most object covering a point, -1 for the background.
  int frontInFirst(double x, double y) const {
    for (int k = static_cast<int>(objects.size()) - 1; k >= 0; --k)
      if (objects[k].containsInFirst(x, y)) return k;
    return -1;
  }
  int frontInSecond(double x, double y) const {
    for (int k = static_cast<int>(objects.size()) - 1; k >= 0; --k)
      if (objects[k].containsInSecond(x, y)) return k;
    return -1;
  }
  bool insideImage(double x, double y) const {
    return x >= 0.0 && x <= width - 1.0 && y >= 0.0 && y <= height - 1.0;
  }
};
using SceneModel = LayeredModel<AffineBackground>;

void checkObjects(int count, double minMotion, double maxMotion) {
  if (count < 0 || count > kMaxSceneObjects)
    throw std::invalid_argument("scene object count must be 0 to " +
                                std::to_string(kMaxSceneObjects) + ", not " +
                                std::to_string(count));
  if (!(minMotion >= 0 && minMotion <= maxMotion && maxMotion <= kMaxSceneMotion))
    throw std::invalid_argument("scene motion range must lie within 0 to " +
                                std::to_string(int(kMaxSceneMotion)) + " pixels, min <= max, not " +
                                std::to_string(minMotion) + " to " + std::to_string(maxMotion));
}

// Draws the background motion: rotation, zoom and shift of about 2 pixels
// each at the image corners.
Affine drawBackgroundMotion(SceneRandom& random, int width, int height) {
  Affine a;
  a.centerX = 0.5 * (width - 1);
  a.centerY = 0.5 * (height - 1);
  const double radius = std::max(1.0, std::sqrt(a.centerX * a.centerX + a.centerY * a.centerY));
  const double angle = random.uniform(-2.0, 2.0) / radius;  // radians, small
  const Rotation r = rotationFromHalfTangent(0.5 * angle);
  const double zoom = 1.0 + random.uniform(-2.0, 2.0) / radius;
  a.m00 = zoom * r.c;
  a.m01 = -zoom * r.s;
  a.m10 = zoom * r.s;
  a.m11 = zoom * r.c;
  a.shiftX = random.uniform(-2.0, 2.0);
  a.shiftY = random.uniform(-2.0, 2.0);
  return a;
}

// Draws an object's radii (lo to hi times the shorter side, at least minRadius), its
// orientation and its motion (minMotion to maxMotion pixels in any direction), in this order;
// returns the motion's length.
double drawShapeAndMotion(SceneRandom& random, double shortSide, double minRadius, double lo,
                          double hi, double minMotion, double maxMotion, MovingObject& o) {
  o.shape.radiusX = std::max(minRadius, shortSide * random.uniform(lo, hi));
  o.shape.radiusY = std::max(minRadius, shortSide * random.uniform(lo, hi));
  const Rotation orientation = rotationFromHalfTangent(random.uniform(-1.0, 1.0));
  o.shape.cosAngle = orientation.c;
  o.shape.sinAngle = orientation.s;
  const double magnitude = random.uniform(minMotion, maxMotion);
  const Rotation direction = rotationFromHalfTangent(random.uniform(-1.0, 1.0));
  const double sign = random.coin() ? -1.0 : 1.0;
  o.shape.dx = sign * magnitude * direction.c;
  o.shape.dy = sign * magnitude * direction.s;
  return magnitude;
}

// An ellipse with radii of 9 to 17 % of the shorter side (at least 8 pixels),
// moving minMotion to maxMotion pixels in any direction, placed so that it
// stays inside both images where the size allows.
MovingObject drawObject(SceneRandom& random, int width, int height, double minMotion,
                        double maxMotion) {
  MovingObject o{.shape = {}, .texture = Texture(random)};
  drawShapeAndMotion(random, std::min(width, height), 8.0, 0.09, 0.17, minMotion, maxMotion, o);
  const double reach = std::max(o.shape.radiusX, o.shape.radiusY);
  auto place = [&random, reach](double extent, double d) {
    const double lo = std::max(reach, reach - d),
                 hi = std::min(extent - 1.0 - reach, extent - 1.0 - reach - d);
    return lo < hi ? random.uniform(lo, hi) : 0.5 * (lo + hi);
  };
  o.shape.centerX = place(width, o.shape.dx);
  o.shape.centerY = place(height, o.shape.dy);
  return o;
}

// The horizon of the plane scene lies this share of the image height above
// its top edge: the top row sees the floor (1 + 0.25) / 0.25 = 5 times as far
// as the bottom row, so the forward motion's share of the flow falls off
// 25-fold from the bottom to the top, the sideways share 5-fold.
constexpr double kHorizonAbove = 0.25;

// Places the floor and the second camera: forward so that the middle of the
// bottom row moves floorMotion pixels down, sideways by 0.15 to 0.45 times
// that at the bottom row, turned by up to 0.05 times it. A pixel covers 0.55
// texture units (pixels of the usual texture) across and along the floor at
// the bottom row, magnifying it 1.8 times, 2.75 across and 13 along it at
// the top row (4:3 images). The method's error on this floor depends steeply
// on the magnification and the contrast (see PlaneSceneOptions).
void placeFloor(Floor& floor, SceneRandom& random, int width, int height, double floorMotion) {
  floor.centerX = 0.5 * (width - 1);
  floor.horizonY = -kHorizonAbove * height;
  floor.focal = 0.9 * std::max(width, height);
  const double bottom = height - 1.0 - floor.horizonY;  // rows from the horizon
  floor.textureScale = 0.55 * bottom;
  // The bottom row sees depth focal / bottom; at depth focal / (bottom +
  // floorMotion) from the second camera it is floorMotion rows lower.
  const double nearDepth = floor.focal / bottom;
  floor.shiftZ = nearDepth * floorMotion / (bottom + floorMotion);
  // Sideways by shiftX moves the bottom row by -shiftX bottom pixels.
  const double side = random.uniform(0.15, 0.45) * floorMotion * (random.coin() ? -1.0 : 1.0);
  floor.shiftX = -side / bottom;
  // A turn by a small angle a moves every point by about focal a pixels.
  const double turn = random.uniform(-0.05, 0.05) * floorMotion / floor.focal;
  floor.yaw = rotationFromHalfTangent(0.5 * turn);
}

// An ellipse with the usual texture and radii of 7 to 14 % of the shorter
// side (at least 6 pixels), moving minMotion to maxMotion pixels, placed so
// that it stays inside both images where the size allows. Its motion is
// reversed where it would come within its own length of the floor's motion at
// its centre (the reversed one is then at least that far from it), so that
// its outline is a discontinuity of the flow.
MovingObject drawFloorObject(SceneRandom& random, int width, int height, double minMotion,
                             double maxMotion, const Floor& floor) {
  MovingObject o{.shape = {}, .texture = Texture(random)};
  const double magnitude =
      drawShapeAndMotion(random, std::min(width, height), 6.0, 0.07, 0.14, minMotion, maxMotion, o);
  // Inside both images whichever way it moves.
  const double margin = std::max(o.shape.radiusX, o.shape.radiusY) + magnitude;
  auto place = [&random, margin](double extent) {
    const double lo = margin, hi = extent - 1.0 - margin;
    return lo < hi ? random.uniform(lo, hi) : 0.5 * (extent - 1.0);
  };
  o.shape.centerX = place(width);
  o.shape.centerY = place(height);
  double fx, fy;
  if (floor.move(o.shape.centerX, o.shape.centerY, fx, fy)) {
    const double ex = o.shape.dx - (fx - o.shape.centerX), ey = o.shape.dy - (fy - o.shape.centerY);
    if (ex * ex + ey * ey < magnitude * magnitude) {
      o.shape.dx = -o.shape.dx;
      o.shape.dy = -o.shape.dy;
    }
  }
  return o;
}

template <class Background>
Scene render(const LayeredModel<Background>& model) {
  const int w = model.width, h = model.height;
  Scene scene{.image1 = CTensor<float>(w, h, 3),
              .image2 = CTensor<float>(w, h, 3),
              .flow = CTensor<float>(w, h, 2),
              .objects = {}};
  for (const MovingObject& o : model.objects) scene.objects.push_back(o.shape);

  // Every pixel depends on the model alone, so the row split does not matter.
  trl::device::parallelFor(long(h), 1, [&](long yIndex) {
    const int y = int(yIndex);
    for (int x = 0; x < w; ++x) {
      float rgb[3];
      double tx, ty;
      const int front1 = model.frontInFirst(x, y);
      bool known;
      if (front1 >= 0) {
        const MovingObject& o = model.objects[front1];
        o.texture.sample(x - o.shape.centerX, y - o.shape.centerY, rgb);
        tx = x + o.shape.dx;
        ty = y + o.shape.dy;
        known = model.insideImage(tx, ty) && model.frontInSecond(tx, ty) == front1;
      } else {
        model.background.sampleFirst(x, y, rgb);
        known = model.background.move(x, y, tx, ty) && model.insideImage(tx, ty) &&
                model.frontInSecond(tx, ty) < 0;
      }
      for (int c = 0; c < 3; ++c) scene.image1(x, y, c) = rgb[c];
      scene.flow(x, y, 0) = known ? static_cast<float>(tx - x) : kUnknownFlow;
      scene.flow(x, y, 1) = known ? static_cast<float>(ty - y) : kUnknownFlow;

      const int front2 = model.frontInSecond(x, y);
      if (front2 >= 0) {
        const MovingObject& o = model.objects[front2];
        o.texture.sample(x - o.shape.dx - o.shape.centerX, y - o.shape.dy - o.shape.centerY, rgb);
      } else {
        model.background.sampleSecond(x, y, rgb);
      }
      for (int c = 0; c < 3; ++c) scene.image2(x, y, c) = rgb[c];
    }
  });
  return scene;
}

}  // namespace

Scene makeScene(const SceneOptions& options) {
  checkSize(options.width, options.height);
  checkObjects(options.objectCount, options.minMotion, options.maxMotion);
  SceneRandom random(options.seed);
  SceneModel model(random);
  model.width = options.width;
  model.height = options.height;
  model.background.motion = drawBackgroundMotion(random, options.width, options.height);
  for (int k = 0; k < options.objectCount; ++k)
    model.objects.push_back(
        drawObject(random, options.width, options.height, options.minMotion, options.maxMotion));
  return render(model);
}

Scene makeSmoothScene(int width, int height, std::uint64_t seed) {
  return makeScene({.width = width, .height = height, .seed = seed, .objectCount = 0});
}

Scene makeTranslationScene(int width, int height, double dx, double dy, std::uint64_t seed) {
  checkSize(width, height);
  SceneRandom random(seed);
  SceneModel model(random);
  model.width = width;
  model.height = height;
  model.background.motion.shiftX = dx;
  model.background.motion.shiftY = dy;
  return render(model);
}

Scene makePlaneScene(const PlaneSceneOptions& options) {
  checkSize(options.width, options.height);
  checkObjects(options.objectCount, options.minObjectMotion, options.maxObjectMotion);
  if (!(options.floorMotion >= 0 && options.floorMotion <= kMaxSceneMotion))
    throw std::invalid_argument("floor motion must lie within 0 to " +
                                std::to_string(int(kMaxSceneMotion)) + " pixels, not " +
                                std::to_string(options.floorMotion));
  if (!(options.floorContrast > 0 && options.floorContrast <= 1))
    throw std::invalid_argument("floor contrast must be above 0 and at most 1, not " +
                                std::to_string(options.floorContrast));
  SceneRandom random(options.seed);
  LayeredModel<Floor> model(random);
  model.width = options.width;
  model.height = options.height;
  model.background.contrast = options.floorContrast;
  placeFloor(model.background, random, options.width, options.height, options.floorMotion);
  for (int k = 0; k < options.objectCount; ++k)
    model.objects.push_back(drawFloorObject(random, options.width, options.height,
                                            options.minObjectMotion, options.maxObjectMotion,
                                            model.background));
  // Lower on the floor is nearer: in front.
  std::stable_sort(model.objects.begin(), model.objects.end(),
                   [](const MovingObject& a, const MovingObject& b) {
                     return a.shape.centerY < b.shape.centerY;
                   });
  return render(model);
}

}  // namespace trl::tools
