#include "keypoints/keypoints_select.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "device/parallel.h"
#include "keypoints/keypoints_image.h"
#include "keypoints/keypoints_neighbours.h"
#include "keypoints/keypoints_patch.h"

namespace trl::keypoints {

namespace {

constexpr int kMaxPatchRadius = 32;
// Keypoint matches farther than this from the first affine fit (px) belong to another
// motion (the far side of an outline); the fit is redone without them.
constexpr double kFitOutlierPx = 3.0;

struct LocalMotion {
  double a = 1, b = 0, c = 0, d = 1;  // linear part
  double u = 0, v = 0;                // displacement at the query point
};

// Least-squares affine motion of the given matches, about the query point (qx, qy) so that
// the normal equations stay well conditioned. Returns false where the points are (nearly)
// collinear.
bool fitAffine(const matching::Correspondences& matches, const std::vector<int>& use, double qx,
               double qy, LocalMotion& motion) {
  // Normal equations of [dx dy 1] * [p q t]^T = target, shared by both axes.
  double sxx = 0, sxy = 0, syy = 0, sx = 0, sy = 0, n = 0;
  double bx[3] = {0, 0, 0}, by[3] = {0, 0, 0};
  for (int i : use) {
    const auto& m = matches[i];
    const double dx = m.x1 - qx, dy = m.y1 - qy;
    const double tx = m.x2 - m.x1, ty = m.y2 - m.y1;
    sxx += dx * dx, sxy += dx * dy, syy += dy * dy, sx += dx, sy += dy, n += 1;
    bx[0] += dx * tx, bx[1] += dy * tx, bx[2] += tx;
    by[0] += dx * ty, by[1] += dy * ty, by[2] += ty;
  }
  const double m[3][3] = {{sxx, sxy, sx}, {sxy, syy, sy}, {sx, sy, n}};
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  // Relative to the spread of the points: collinear points make the determinant vanish.
  const double scale = (sxx + syy) * (sxx + syy) * n;
  if (!(scale > 0) || std::fabs(det) < 1e-6 * scale) return false;
  auto solve = [&](const double* rhs, double* x) {
    for (int k = 0; k < 3; ++k) {
      double mk[3][3];
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) mk[r][c] = c == k ? rhs[r] : m[r][c];
      x[k] = (mk[0][0] * (mk[1][1] * mk[2][2] - mk[1][2] * mk[2][1]) -
              mk[0][1] * (mk[1][0] * mk[2][2] - mk[1][2] * mk[2][0]) +
              mk[0][2] * (mk[1][0] * mk[2][1] - mk[1][1] * mk[2][0])) /
             det;
    }
  };
  double px[3], py[3];
  solve(bx, px);
  solve(by, py);
  // Displacement gradient (px[0], px[1]; py[0], py[1]); the map of the patch is I + that.
  motion = {1 + px[0], px[1], py[0], 1 + py[1], px[2], py[2]};
  return true;
}

double residual(const matching::Correspondence& m, const LocalMotion& f, double qx, double qy) {
  const double dx = m.x1 - qx, dy = m.y1 - qy;
  const double u = f.u + (f.a - 1) * dx + f.b * dy, v = f.v + f.c * dx + (f.d - 1) * dy;
  return std::hypot((m.x2 - m.x1) - u, (m.y2 - m.y1) - v);
}

// The affine motion that the most of `use` follow: fitted exactly to every triple of them
// (the first of equal consensus wins), refitted to the consensus of the best. Returns the
// consensus, empty where no triple spans a triangle.
std::vector<int> dominantAffine(const matching::Correspondences& k, const std::vector<int>& use,
                                double qx, double qy, LocalMotion& f) {
  std::vector<int> best;
  const size_t n = use.size();
  for (size_t a = 0; a < n; ++a)
    for (size_t b = a + 1; b < n; ++b)
      for (size_t c = b + 1; c < n; ++c) {
        LocalMotion t;
        if (!fitAffine(k, {use[a], use[b], use[c]}, qx, qy, t)) continue;
        std::vector<int> consensus;
        for (int i : use)
          if (residual(k[i], t, qx, qy) <= kFitOutlierPx) consensus.push_back(i);
        if (consensus.size() > best.size()) best.swap(consensus);
      }
  if (best.size() >= 3 && !fitAffine(k, best, qx, qy, f)) best.clear();
  return best;
}

// The keypoints' motions at (qx, qy): the affine motion most of the supporting matches follow
// and, where at least three others follow a second one, that one too (the far side of an
// outline); the median displacement with no linear change where no affine motion has
// minSupport matches.
std::vector<LocalMotion> keypointMotions(const matching::Correspondences& k,
                                         const std::vector<int>& use, double qx, double qy,
                                         int minSupport, bool otherSide) {
  LocalMotion main;
  const std::vector<int> consensus = dominantAffine(k, use, qx, qy, main);
  if (static_cast<int>(consensus.size()) < minSupport) {
    float mu, mv;
    medianDisplacement(k, use, mu, mv);
    return {{1, 0, 0, 1, mu, mv}};
  }
  std::vector<LocalMotion> motions{main};
  if (!otherSide) return motions;
  std::vector<int> rest;
  for (int i : use)
    if (std::find(consensus.begin(), consensus.end(), i) == consensus.end()) rest.push_back(i);
  LocalMotion other;
  if (rest.size() >= 3 && dominantAffine(k, rest, qx, qy, other).size() >= 3)
    motions.push_back(other);
  return motions;
}

GreyImage greyImage(const CTensor<float>& image) {
  return {greyOf(image), image.xSize(), image.ySize()};
}

}  // namespace

void checkSelectionSettings(const SelectionSettings& s) {
  checkKeypointSettings(s.keypoints);
  auto fail = [](const std::string& what) {
    throw std::invalid_argument("match selection settings: " + what);
  };
  if (s.minSupport < 3) fail("minSupport must be 3 or more, got " + std::to_string(s.minSupport));
  if (s.support < s.minSupport)
    fail("support (" + std::to_string(s.support) + ") must be at least minSupport (" +
         std::to_string(s.minSupport) + ")");
  if (!(s.supportRadius >= 0) || !(s.agreePx >= 0) || !(s.agreeShare >= 0))
    fail("radius and tolerances must be 0 or more, got " + std::to_string(s.supportRadius) + ", " +
         std::to_string(s.agreePx) + " and " + std::to_string(s.agreeShare));
  if (!(s.planeMargin >= 0))
    fail("plane margin must be 0 or more, got " + std::to_string(s.planeMargin));
  if (s.planes.maxPlanes > 0 &&
      (s.planes.minInliers < 4 || s.planes.iterations < 1 || !(s.planes.inlierPx > 0)))
    fail("planes need at least 4 inliers, 1 iteration and a positive inlier distance, got " +
         std::to_string(s.planes.minInliers) + ", " + std::to_string(s.planes.iterations) +
         " and " + std::to_string(s.planes.inlierPx));
  if (s.patchRadius < 1 || s.patchRadius > kMaxPatchRadius)
    fail("patch radius must be 1 to " + std::to_string(kMaxPatchRadius) + ", got " +
         std::to_string(s.patchRadius));
}

matching::Correspondences selectMatches(const CTensor<float>& image1, const CTensor<float>& image2,
                                        const matching::Correspondences& keypointMatches,
                                        const matching::Correspondences& descriptorMatches,
                                        const SelectionSettings& settings) {
  checkImagePair("match selection", image1, image2);
  checkSelectionSettings(settings);
  const GreyImage grey1 = greyImage(image1), grey2 = greyImage(image2);
  const NeighbourIndex index(keypointMatches);
  const std::vector<PlaneRegion> planes = planeRegions(keypointMatches, settings.planes);
  const long n = static_cast<long>(descriptorMatches.size());
  std::vector<char> keep(n, 0);
  device::parallelFor(n, 128, [&](long i) {
    const auto& m = descriptorMatches[i];
    if (!(std::isfinite(m.x1) && std::isfinite(m.y1) && std::isfinite(m.x2) && std::isfinite(m.y2)))
      return;  // no position to judge, nothing an interpolator could use
    std::vector<LocalMotion> motions;
    const std::vector<int> near =
        index.nearest(m.x1, m.y1, settings.support, settings.supportRadius);
    if (static_cast<int>(near.size()) >= settings.minSupport) {
      motions = keypointMotions(keypointMatches, near, m.x1, m.y1, settings.minSupport,
                                settings.otherSide);
    } else {
      const PlaneRegion* plane = nullptr;
      for (const PlaneRegion& r : planes)
        if (r.covers(m.x1, m.y1, settings.planeMargin)) {
          plane = &r;
          break;
        }
      double tx, ty;
      if (!plane || !plane->homography.apply(m.x1, m.y1, tx, ty)) {
        keep[i] = 1;
        return;
      }
      const LinearMap j = plane->homography.jacobian(m.x1, m.y1);
      motions.push_back({j.a, j.b, j.c, j.d, tx - m.x1, ty - m.y1});
    }
    const double mu = m.x2 - m.x1, mv = m.y2 - m.y1;
    bool inView = false;
    for (const LocalMotion& f : motions) {
      const double tolerance = settings.agreePx + settings.agreeShare * std::hypot(f.u, f.v);
      if (std::hypot(mu - f.u, mv - f.v) <= tolerance) {
        keep[i] = 1;
        return;
      }
      const double rx = m.x1 + f.u, ry = m.y1 + f.v;
      inView |= rx >= 0 && ry >= 0 && rx <= image2.xSize() - 1 && ry <= image2.ySize() - 1;
    }
    // The keypoints' motions carry the point out of the second image, where no match can be
    // right.
    if (settings.outOfViewLoses && !inView) return;
    // Each candidate is sampled through the linear part of its motion; the descriptor match,
    // which has none of its own, through whichever of them suits it best.
    float own = 2.0f, rival = 2.0f;
    for (const LocalMotion& f : motions) {
      const LinearMap map{f.a, f.b, f.c, f.d};
      own =
          std::min(own, patchCost(grey1, grey2, m.x1, m.y1, m.x2, m.y2, map, settings.patchRadius));
      rival = std::min(rival, patchCost(grey1, grey2, m.x1, m.y1, static_cast<float>(m.x1 + f.u),
                                        static_cast<float>(m.y1 + f.v), map, settings.patchRadius));
    }
    keep[i] = own < rival;
  });
  matching::Correspondences chosen = keypointMatches;
  for (long i = 0; i < n; ++i)
    if (keep[i]) chosen.push_back(descriptorMatches[i]);
  return chosen;
}

matching::Correspondences vettedMatches(const CTensor<float>& image1, const CTensor<float>& image2,
                                        const matching::Correspondences& descriptorMatches,
                                        const SelectionSettings& settings) {
  checkImagePair("vetted matches", image1, image2);
  checkSelectionSettings(settings);
  return selectMatches(image1, image2, keypointMatches(image1, image2, settings.keypoints),
                       descriptorMatches, settings);
}

}  // namespace trl::keypoints
