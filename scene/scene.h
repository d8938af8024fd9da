// Synthetic scenes with a known dense flow: a textured background in a smooth
// motion of a few pixels and textured objects that move 40 to 80 pixels (or
// any range up to 300); a weakly textured floor seen in perspective from a
// moving camera, with textured objects moving in front of it.
// Deterministic for a seed on every machine; shared by the tests, the demo and
// the benchmarks.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "containers/CTensor.h"
#include "view/flow_eval.h"

namespace trl::tools {

inline constexpr int kMaxSceneObjects = 64;

struct SceneOptions {
  int width = 640;
  int height = 480;
  std::uint64_t seed = 1;
  int objectCount = 2;  // 0: background motion only
  // Range of the objects' motion in pixels; the default is the method's window, wider
  // ranges (up to kMaxSceneMotion) show what the wide descriptor search is for.
  double minMotion = 40, maxMotion = 80;
};

inline constexpr double kMaxSceneMotion = 300;

// One moving object: an ellipse centred at (centerX, centerY) in the first
// image, its radiusX axis along (cosAngle, sinAngle), translated by (dx, dy)
// into the second; later objects lie in front.
struct SceneObject {
  double centerX = 0, centerY = 0;
  double radiusX = 0, radiusY = 0;
  double dx = 0, dy = 0;
  double cosAngle = 1, sinAngle = 0;

  // Does the object cover the point (x, y) of the first image?
  bool covers(double x, double y) const {
    const double lx = x - centerX, ly = y - centerY;
    const double qx = (cosAngle * lx + sinAngle * ly) / radiusX;
    const double qy = (cosAngle * ly - sinAngle * lx) / radiusY;
    return qx * qx + qy * qy <= 1.0;
  }
};

struct Scene {
  CTensor<float> image1;  // width x height x 3, values 0..255
  CTensor<float> image2;
  // width x height x 2, channel 0 horizontal: pixel (x, y) of image1 is seen
  // at (x + u, y + v) in image2; kUnknownFlow where the point leaves the image
  // or is hidden in image2.
  CTensor<float> flow;
  std::vector<SceneObject> objects;
};

// Background in a small rotation, zoom and translation about the image
// centre (at most about 6 pixels anywhere), with options.objectCount objects
// moving options.minMotion to options.maxMotion pixels (default 40 to 80) in front of it.
// Throws std::invalid_argument for non-positive sizes, an object count outside
// 0..kMaxSceneObjects or a motion range outside 0 <= min <= max <= kMaxSceneMotion.
Scene makeScene(const SceneOptions& options);

// The smooth background motion alone: a pair for solver tests.
Scene makeSmoothScene(int width, int height, std::uint64_t seed = 1);

// The whole background shifted by (dx, dy); no objects.
Scene makeTranslationScene(int width, int height, double dx, double dy, std::uint64_t seed = 1);

// A floor receding from the camera, filling the image: the horizon lies above
// the top edge, so the floor is near at the bottom rows and several times as
// far at the top. The camera moves forward and sideways and turns a little
// between the images, so the floor's flow is a homography, a smooth field that
// grows from a few pixels at the top to about 40 to 60 at the bottom with the
// defaults. The floor's texture is the usual one at low contrast, laid on the
// floor, so the perspective magnifies it at the bottom and compresses it at the
// top (where its finest octaves fade out, as a lens would blur them, so the
// images stay free of aliasing). In front of it, objectCount ellipses with the
// usual strong texture, each translated by its own minObjectMotion to
// maxObjectMotion pixels, a motion at least its own length away from the
// floor's at its centre: the flow is discontinuous along their outlines.
// Lower objects are nearer and lie in front of higher ones. The floor and the
// camera depend on the seed alone: objectCount 0 gives the same pair without
// the objects.
struct PlaneSceneOptions {
  int width = 640;
  int height = 480;
  std::uint64_t seed = 1;
  int objectCount = 3;
  double minObjectMotion = 5, maxObjectMotion = 30;
  // The camera's forward motion, as the vertical motion it gives the middle of
  // the bottom row in pixels; the sideways motion (0.15 to 0.45 times it at
  // the bottom row) and the turn (up to 0.05 times it everywhere) drawn from
  // the seed add to it.
  double floorMotion = 40;
  // The floor texture's contrast as a share of the usual texture's. With the
  // defaults at 640x480 trell's average endpoint error is 2.2 to 7.4 px over
  // seeds 1 to 8 (0.6 px on makeScene's), nearly all of it on the floor's
  // bottom rows, where the motion is largest; at 0.15 it is 9 to 20 px.
  double floorContrast = 0.2;
};

// Throws std::invalid_argument for non-positive sizes, an object count outside
// 0..kMaxSceneObjects, an object motion range outside 0 <= min <= max <=
// kMaxSceneMotion, a floor motion outside 0..kMaxSceneMotion or a floor
// contrast outside (0, 1].
Scene makePlaneScene(const PlaneSceneOptions& options);

// A sequence of frames: a textured background in a slow, smooth motion
// (drifting, turning and zooming a little from frame to frame) and three
// textured elliptical objects moving along known smooth paths: one crosses
// the scene behind a larger, slow object in the middle (it is hidden for a
// few frames and comes out again), and a small front object follows a curve
// near the top. Frames are rendered on demand, so a long sequence costs no
// memory. Deterministic for a seed, as makeScene.
struct SequenceOptions {
  int width = 160;
  int height = 120;
  int frames = 10;
  std::uint64_t seed = 1;
};

class SceneSequence {
 public:
  // Throws std::invalid_argument for non-positive sizes or fewer than two
  // frames.
  explicit SceneSequence(const SequenceOptions& options);

  int width() const;
  int height() const;
  int frameCount() const;

  // Frame t (0 <= t < frameCount()): width x height x 3, values 0..255.
  CTensor<float> frame(int t) const;

  // The layer seen at (x, y) in frame t: -1 for the background, k for
  // object k (a higher index lies in front).
  int layerAt(int t, double x, double y) const;

  // Where the scene point seen at (x, y) in frame `from` is in frame `to`
  // (tx, ty). Returns whether it is visible there: inside the image and not
  // hidden behind a layer in front of it.
  bool follow(int from, double x, double y, int to, double& tx, double& ty) const;

  // The true motion from frame `from` to frame `to` of the scene point at
  // every pixel, hidden or not: width x height x 2, channel 0 horizontal.
  CTensor<float> motion(int from, int to) const;

 private:
  struct Model;
  std::shared_ptr<const Model> mModel;
};

}  // namespace trl::tools
