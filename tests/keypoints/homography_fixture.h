// A pair under a known homography: the first image a textured scene, the second the same
// view scaled by 0.7 and turned by 25 degrees about the centre, so that fixed-grid
// descriptors fail and invariant keypoints do not. truth() maps a point of the first image
// to the second.
#pragma once

#include <cmath>

#include "containers/CTensor.h"
#include "support/scenes.h"

struct HomographyPair {
  CTensor<float> image1, image2;
  double h[9];  // row-major, first image to second

  void truth(double x, double y, double& tx, double& ty) const {
    const double w = h[6] * x + h[7] * y + h[8];
    tx = (h[0] * x + h[1] * y + h[2]) / w;
    ty = (h[3] * x + h[4] * y + h[5]) / w;
  }
};

// Scale s and rotation `degrees` about the centre, a shift of (shiftX, shiftY) and a slight
// perspective term; the second image samples the first through the inverse, bilinearly, and
// is 0 where that falls outside.
inline HomographyPair homographyPair(int width, int height, double s = 0.7, double degrees = 25,
                                     double shiftX = 12, double shiftY = -8) {
  HomographyPair p;
  p.image1 = sceneOf(width, height, 3, 7).image1;
  const double a = degrees * M_PI / 180, cx = width / 2.0, cy = height / 2.0;
  const double c = s * std::cos(a), sn = s * std::sin(a);
  const double persp = 1e-4;
  // q = [R*s | t] * (p - centre) + centre + shift, then a perspective row.
  const double h[9] = {c,     -sn, cx + shiftX - c * cx + sn * cy,
                       sn,    c,   cy + shiftY - sn * cx - c * cy,
                       persp, 0,   1 - persp * cx};
  for (int i = 0; i < 9; ++i) p.h[i] = h[i];
  // Inverse by the adjugate.
  const double inv[9] = {
      h[4] * h[8] - h[5] * h[7], h[2] * h[7] - h[1] * h[8], h[1] * h[5] - h[2] * h[4],
      h[5] * h[6] - h[3] * h[8], h[0] * h[8] - h[2] * h[6], h[2] * h[3] - h[0] * h[5],
      h[3] * h[7] - h[4] * h[6], h[1] * h[6] - h[0] * h[7], h[0] * h[4] - h[1] * h[3]};
  p.image2 = CTensor<float>(width, height, 3, 0.0f);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const double w = inv[6] * x + inv[7] * y + inv[8];
      const double sx = (inv[0] * x + inv[1] * y + inv[2]) / w;
      const double sy = (inv[3] * x + inv[4] * y + inv[5]) / w;
      if (sx < 0 || sy < 0 || sx > width - 1 || sy > height - 1) continue;
      const int x0 = std::min(static_cast<int>(sx), width - 2);
      const int y0 = std::min(static_cast<int>(sy), height - 2);
      const double fx = sx - x0, fy = sy - y0;
      for (int z = 0; z < 3; ++z) {
        const auto& i1 = p.image1;
        p.image2(x, y, z) =
            static_cast<float>((1 - fy) * ((1 - fx) * i1(x0, y0, z) + fx * i1(x0 + 1, y0, z)) +
                               fy * ((1 - fx) * i1(x0, y0 + 1, z) + fx * i1(x0 + 1, y0 + 1, z)));
      }
    }
  return p;
}
