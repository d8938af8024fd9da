// SceneSequence: frames rendered on demand from layers in known smooth
// motions, and the truth between any two frames.
#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

#include "scene/scene.h"
#include "scene/scene_texture.h"

namespace trl::tools {

using scene_parts::checkSize;
using scene_parts::SceneRandom;
using scene_parts::Texture;

// A sequence: every layer maps its own texture coordinates q to the image
// point of frame t. The background: p = c + M_t (q - c) + s_t with
// M_t = [[1 + t z, -t r], [t r, 1 + t z]] (a slow zoom z > 0 and turn r per
// frame) and s_t = t v + t^2 a / 2. An object: p = q + centre(tau), tau = t /
// (frames - 1), along a quadratic path from its start to its end, bowed
// sideways by `bow` at the middle. Rational arithmetic only, as in
// scene_texture.h.
struct SceneSequence::Model {
  struct Path {
    double radiusX, radiusY;
    double startX, startY, endX, endY, bowX, bowY;
    Texture texture;

    void centre(double tau, double& x, double& y) const {
      const double arc = 4.0 * tau * (1.0 - tau);
      x = startX + (endX - startX) * tau + bowX * arc;
      y = startY + (endY - startY) * tau + bowY * arc;
    }
  };

  int width = 0, height = 0, frames = 0;
  Texture background;
  double centreX = 0, centreY = 0, zoom = 0, turn = 0, vx = 0, vy = 0, ax = 0, ay = 0;
  std::vector<Path> objects;

  explicit Model(SceneRandom& random) : background(random) {}

  double tau(int t) const { return static_cast<double>(t) / (frames - 1); }

  bool inside(int k, int t, double x, double y) const {
    const Path& o = objects[k];
    double cx, cy;
    o.centre(tau(t), cx, cy);
    const double qx = (x - cx) / o.radiusX, qy = (y - cy) / o.radiusY;
    return qx * qx + qy * qy <= 1.0;
  }

  int layerAt(int t, double x, double y) const {
    for (int k = static_cast<int>(objects.size()) - 1; k >= 0; --k)
      if (inside(k, t, x, y)) return k;
    return -1;
  }

  // Image point of frame t -> texture coordinates of the layer, and back.
  void toLayer(int layer, int t, double x, double y, double& qx, double& qy) const {
    if (layer >= 0) {
      double cx, cy;
      objects[layer].centre(tau(t), cx, cy);
      qx = x - cx;
      qy = y - cy;
      return;
    }
    const double m00 = 1.0 + t * zoom, m10 = t * turn;  // m11 = m00, m01 = -m10
    const double px = x - centreX - (t * vx + 0.5 * t * t * ax);
    const double py = y - centreY - (t * vy + 0.5 * t * t * ay);
    const double det = m00 * m00 + m10 * m10;
    qx = centreX + (m00 * px + m10 * py) / det;
    qy = centreY + (m00 * py - m10 * px) / det;
  }
  void fromLayer(int layer, int t, double qx, double qy, double& x, double& y) const {
    if (layer >= 0) {
      double cx, cy;
      objects[layer].centre(tau(t), cx, cy);
      x = qx + cx;
      y = qy + cy;
      return;
    }
    const double m00 = 1.0 + t * zoom, m10 = t * turn;
    const double px = qx - centreX, py = qy - centreY;
    x = centreX + (m00 * px - m10 * py) + (t * vx + 0.5 * t * t * ax);
    y = centreY + (m10 * px + m00 * py) + (t * vy + 0.5 * t * t * ay);
  }
};

SceneSequence::SceneSequence(const SequenceOptions& options) {
  checkSize(options.width, options.height);
  if (options.frames < 2)
    throw std::invalid_argument("a scene sequence needs at least two frames, not " +
                                std::to_string(options.frames));
  SceneRandom random(options.seed);
  auto model = std::make_shared<Model>(random);
  const double w = options.width, h = options.height, shortSide = std::min(w, h);
  model->width = options.width;
  model->height = options.height;
  model->frames = options.frames;
  model->centreX = 0.5 * (w - 1);
  model->centreY = 0.5 * (h - 1);
  // About 0.3 pixels of zoom and of turn at the corners per frame, a drift
  // of up to a pixel per frame that speeds up or slows down a little.
  const double radius =
      std::max(1.0, std::sqrt(model->centreX * model->centreX + model->centreY * model->centreY));
  model->zoom = random.uniform(0.2, 0.4) / radius;
  model->turn = random.uniform(-0.4, 0.4) / radius;
  model->vx = random.uniform(-1.0, 1.0);
  model->vy = random.uniform(-1.0, 1.0);
  model->ax = random.uniform(-0.03, 0.03);
  model->ay = random.uniform(-0.03, 0.03);
  // In depth order: the object that crosses the scene from left to right,
  // the larger slow one in the middle that hides it on the way, and a small
  // one in front that follows an arc near the top.
  struct Layout {
    double radiusX, radiusY, startX, startY, endX, endY, bowX, bowY;
  };
  const Layout layouts[] = {
      {0.10, 0.09, 0.12, 0.52, 0.88, 0.48, 0.0, 0.03},
      {0.19, 0.17, 0.47, 0.45, 0.53, 0.55, 0.0, 0.0},
      {0.08, 0.07, 0.25, 0.20, 0.75, 0.22, 0.0, -0.08},
  };
  for (const Layout& l : layouts) {
    const double jitterX = random.uniform(-0.02, 0.02) * w,
                 jitterY = random.uniform(-0.02, 0.02) * h;
    model->objects.push_back({.radiusX = std::max(4.0, l.radiusX * shortSide),
                              .radiusY = std::max(4.0, l.radiusY * shortSide),
                              .startX = l.startX * w + jitterX,
                              .startY = l.startY * h + jitterY,
                              .endX = l.endX * w + jitterX,
                              .endY = l.endY * h + jitterY,
                              .bowX = l.bowX * h,
                              .bowY = l.bowY * h,
                              .texture = Texture(random)});
  }
  mModel = std::move(model);
}

int SceneSequence::width() const {
  return mModel->width;
}
int SceneSequence::height() const {
  return mModel->height;
}
int SceneSequence::frameCount() const {
  return mModel->frames;
}

CTensor<float> SceneSequence::frame(int t) const {
  const Model& m = *mModel;
  if (t < 0 || t >= m.frames)
    throw std::invalid_argument("frame " + std::to_string(t) + " is outside the sequence of " +
                                std::to_string(m.frames));
  CTensor<float> image(m.width, m.height, 3);
  for (int y = 0; y < m.height; ++y)
    for (int x = 0; x < m.width; ++x) {
      const int layer = m.layerAt(t, x, y);
      double qx, qy;
      m.toLayer(layer, t, x, y, qx, qy);
      float rgb[3];
      (layer >= 0 ? m.objects[layer].texture : m.background).sample(qx, qy, rgb);
      for (int c = 0; c < 3; ++c) image(x, y, c) = rgb[c];
    }
  return image;
}

int SceneSequence::layerAt(int t, double x, double y) const {
  return mModel->layerAt(t, x, y);
}

bool SceneSequence::follow(int from, double x, double y, int to, double& tx, double& ty) const {
  const Model& m = *mModel;
  const int layer = m.layerAt(from, x, y);
  double qx, qy;
  m.toLayer(layer, from, x, y, qx, qy);
  m.fromLayer(layer, to, qx, qy, tx, ty);
  return tx >= 0.0 && tx <= m.width - 1.0 && ty >= 0.0 && ty <= m.height - 1.0 &&
         m.layerAt(to, tx, ty) == layer;
}

CTensor<float> SceneSequence::motion(int from, int to) const {
  const Model& m = *mModel;
  CTensor<float> flow(m.width, m.height, 2);
  for (int y = 0; y < m.height; ++y)
    for (int x = 0; x < m.width; ++x) {
      double tx, ty;
      follow(from, x, y, to, tx, ty);
      flow(x, y, 0) = static_cast<float>(tx - x);
      flow(x, y, 1) = static_cast<float>(ty - y);
    }
  return flow;
}

}  // namespace trl::tools
