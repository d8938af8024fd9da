/*
 * Finds planar regions among matches by repeated RANSAC: homographies are fitted to random samples
 * of four, the one with the most inliers is refitted on them, and the refit's inliers become a
 * region and leave the pool before the next round. Fitting solves the normal equations in
 * normalised coordinates and then transforms the result back to pixels. Each region also gets the
 * convex hull of its inliers in the first image, which covers() later tests points against. The
 * sampler starts from a constant, so equal input gives equal regions.
 */
#include "keypoints/keypoints_planes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <numeric>

namespace trl::keypoints {

namespace {

// Solves the n x n system a * x = b (row-major a, overwritten) by Gaussian elimination with
// partial pivoting; false for a (numerically) singular matrix.
bool solveLinear(std::vector<double>& a, std::vector<double>& b, int n) {
  // After step c, column c is zero below the diagonal. Taking the largest entry as pivot keeps the
  // factors f at most 1 in size, which limits the growth of rounding errors.
  for (int c = 0; c < n; ++c) {
    int pivot = c;
    for (int r = c + 1; r < n; ++r)
      if (std::fabs(a[r * n + c]) > std::fabs(a[pivot * n + c])) pivot = r;
    // The negated test also rejects a NaN pivot.
    if (!(std::fabs(a[pivot * n + c]) > 1e-12)) return false;
    if (pivot != c) {
      for (int k = 0; k < n; ++k) std::swap(a[c * n + k], a[pivot * n + k]);
      std::swap(b[c], b[pivot]);
    }
    for (int r = c + 1; r < n; ++r) {
      const double f = a[r * n + c] / a[c * n + c];
      for (int k = c; k < n; ++k) a[r * n + k] -= f * a[c * n + k];
      b[r] -= f * b[c];
    }
  }
  // Back substitution from the last row up; the solution replaces b.
  for (int c = n - 1; c >= 0; --c) {
    double s = b[c];
    for (int k = c + 1; k < n; ++k) s -= a[c * n + k] * b[k];
    b[c] = s / a[c * n + c];
  }
  return true;
}

// Centre and scale of a point set: (p - centre) * scale has mean distance sqrt(2).
struct Normaliser {
  double cx = 0, cy = 0, s = 1;
};
// Needs at least one point, as it divides by the count; fitHomography passes four or more. If all
// points coincide, the mean distance is 0 and the scale stays 1.
Normaliser normaliserOf(const std::vector<double>& x, const std::vector<double>& y) {
  Normaliser n;
  for (size_t i = 0; i < x.size(); ++i) n.cx += x[i], n.cy += y[i];
  n.cx /= x.size(), n.cy /= y.size();
  double d = 0;
  for (size_t i = 0; i < x.size(); ++i) d += std::hypot(x[i] - n.cx, y[i] - n.cy);
  d /= x.size();
  n.s = d > 0 ? std::sqrt(2.0) / d : 1;
  return n;
}

// splitmix64: the fixed-seed sampler of RANSAC.
struct Sampler {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
};

// Twice the signed area of the triangle o, a, b: positive for a counter-clockwise turn with y
// upwards, 0 for collinear points. For (0, 0), (1, 0), (0, 1) it is 1.
double cross(double ox, double oy, double ax, double ay, double bx, double by) {
  return (ax - ox) * (by - oy) - (ay - oy) * (bx - ox);
}

double reprojection(const Homography& h, const matching::Correspondence& m) {
  double tx, ty;
  // An infinite error keeps the match out of the inliers for any finite threshold.
  if (!h.apply(m.x1, m.y1, tx, ty)) return INFINITY;
  return std::hypot(tx - m.x2, ty - m.y2);
}

}  // namespace

bool Homography::apply(double x, double y, double& tx, double& ty) const {
  const double w = h[6] * x + h[7] * y + h[8];
  // Points on the line that maps to infinity, or beyond it, have no image. fitHomography scales
  // h[8] to 1, so w is 1 at the origin and positive on the origin's side of that line.
  if (!(w > 1e-12)) return false;
  tx = (h[0] * x + h[1] * y + h[2]) / w;
  ty = (h[3] * x + h[4] * y + h[5]) / w;
  return true;
}

// The quotient rule applied to apply(): the derivative of tx by x is (h[0] - tx * h[6]) / w, and
// the others follow the same pattern. It describes the map near points that apply() accepts.
LinearMap Homography::jacobian(double x, double y) const {
  const double w = h[6] * x + h[7] * y + h[8];
  const double tx = (h[0] * x + h[1] * y + h[2]) / w, ty = (h[3] * x + h[4] * y + h[5]) / w;
  return {(h[0] - tx * h[6]) / w, (h[1] - tx * h[7]) / w, (h[3] - ty * h[6]) / w,
          (h[4] - ty * h[7]) / w};
}

bool fitHomography(const matching::Correspondences& matches, const std::vector<int>& use,
                   Homography& result) {
  // Each match gives two equations, so four are the fewest that determine eight unknowns.
  if (use.size() < 4) return false;
  std::vector<double> x1, y1, x2, y2;
  for (int i : use) {
    x1.push_back(matches[i].x1), y1.push_back(matches[i].y1);
    x2.push_back(matches[i].x2), y2.push_back(matches[i].y2);
  }
  // Raw pixel coordinates would mix entries near 1 with products in the millions, and the normal
  // equations square that spread; normalising keeps the system well enough conditioned to solve.
  const Normaliser n1 = normaliserOf(x1, y1), n2 = normaliserOf(x2, y2);
  // Normal equations of the 8 unknowns (h8 = 1) in normalised coordinates:
  // u' (g x + h y + 1) = a x + b y + c, v' likewise.
  std::vector<double> ata(64, 0.0), atb(8, 0.0);
  auto add = [&](const double row[8], double rhs) {
    for (int r = 0; r < 8; ++r) {
      atb[r] += row[r] * rhs;
      for (int c = 0; c < 8; ++c) ata[r * 8 + c] += row[r] * row[c];
    }
  };
  for (size_t i = 0; i < x1.size(); ++i) {
    const double x = (x1[i] - n1.cx) * n1.s, y = (y1[i] - n1.cy) * n1.s;
    const double u = (x2[i] - n2.cx) * n2.s, v = (y2[i] - n2.cy) * n2.s;
    // The equation for u' with the unknowns moved to one side: a x + b y + c - u' g x - u' h y =
    // u'.
    const double ru[8] = {x, y, 1, 0, 0, 0, -u * x, -u * y};
    const double rv[8] = {0, 0, 0, x, y, 1, -v * x, -v * y};
    add(ru, u);
    add(rv, v);
  }
  // Degenerate sets, such as four points on one line, end here, with result untouched.
  if (!solveLinear(ata, atb, 8)) return false;
  // H = T2^-1 * Hn * T1, T = [s 0 -s cx; 0 s -s cy; 0 0 1].
  const double hn[9] = {atb[0], atb[1], atb[2], atb[3], atb[4], atb[5], atb[6], atb[7], 1};
  const double t1[9] = {n1.s, 0, -n1.s * n1.cx, 0, n1.s, -n1.s * n1.cy, 0, 0, 1};
  const double t2i[9] = {1 / n2.s, 0, n2.cx, 0, 1 / n2.s, n2.cy, 0, 0, 1};
  double tmp[9], out[9];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      tmp[r * 3 + c] = 0;
      for (int k = 0; k < 3; ++k) tmp[r * 3 + c] += hn[r * 3 + k] * t1[k * 3 + c];
    }
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      out[r * 3 + c] = 0;
      for (int k = 0; k < 3; ++k) out[r * 3 + c] += t2i[r * 3 + k] * tmp[k * 3 + c];
    }
  // A zero here means that the first image's origin maps to infinity, which the h[8] = 1 form
  // cannot express.
  if (!(std::fabs(out[8]) > 1e-12)) return false;
  for (int k = 0; k < 9; ++k) result.h[k] = out[k] / out[8];
  return std::all_of(result.h, result.h + 9, [](double v) { return std::isfinite(v); });
}

bool PlaneRegion::covers(float x, float y, float margin) const {
  const size_t n = outlineX.size();
  // Fewer than three corners enclose no area, so such a region covers nothing, whatever the
  // margin.
  if (n < 3) return false;
  // Inside a counter-clockwise convex outline: left of every edge; else the distance to
  // the nearest edge decides.
  bool inside = true;
  double nearest = INFINITY;
  for (size_t i = 0; i < n; ++i) {
    const size_t j = (i + 1) % n;
    const double ax = outlineX[i], ay = outlineY[i], bx = outlineX[j], by = outlineY[j];
    if (cross(ax, ay, bx, by, x, y) < 0) inside = false;
    const double ex = bx - ax, ey = by - ay, len2 = ex * ex + ey * ey;
    // Clamping t to 0..1 gives the closest point of the edge itself rather than of the line
    // through it.
    const double t = len2 > 0 ? std::clamp(((x - ax) * ex + (y - ay) * ey) / len2, 0.0, 1.0) : 0;
    nearest = std::min(nearest, std::hypot(x - (ax + t * ex), y - (ay + t * ey)));
  }
  return inside || nearest <= margin;
}

std::vector<PlaneRegion> planeRegions(const matching::Correspondences& keypoints,
                                      const PlaneSettings& settings) {
  std::vector<PlaneRegion> regions;
  // Indices stay in ascending order throughout, and so do the inlier lists filled from them; the
  // set_difference below depends on both.
  std::vector<int> left(keypoints.size());
  std::iota(left.begin(), left.end(), 0);
  Sampler sampler{0x5EED5EEDull};
  while (static_cast<int>(regions.size()) < settings.maxPlanes &&
         static_cast<int>(left.size()) >= settings.minInliers) {
    std::vector<int> best;
    Homography model;
    for (int it = 0; it < settings.iterations; ++it) {
      std::vector<int> sample;
      // Drawing repeats until four different matches are found, so the pool must hold at least
      // four, which the outer loop ensures when minInliers is 4 or more.
      while (sample.size() < 4) {
        const int pick = left[sampler.next() % left.size()];
        if (std::find(sample.begin(), sample.end(), pick) == sample.end()) sample.push_back(pick);
      }
      if (!fitHomography(keypoints, sample, model)) continue;
      std::vector<int> inliers;
      for (int i : left)
        if (reprojection(model, keypoints[i]) <= settings.inlierPx) inliers.push_back(i);
      // Only a strictly larger set replaces the best, so the earliest sample wins a tie.
      if (inliers.size() > best.size()) best.swap(inliers);
    }
    if (static_cast<int>(best.size()) < settings.minInliers) break;
    // Refit on the consensus, then take the refit's own inliers.
    PlaneRegion region;
    if (!fitHomography(keypoints, best, region.homography)) break;
    for (int i : left)
      if (reprojection(region.homography, keypoints[i]) <= settings.inlierPx)
        region.inliers.push_back(i);
    // The refit can lose inliers that the sample's model had. Too few ends the whole search, and
    // the regions found so far are returned.
    if (static_cast<int>(region.inliers.size()) < settings.minInliers) break;
    // Convex outline (monotone chain) of the inliers' first-image points.
    std::vector<int> pts = region.inliers;
    // A copy is sorted by position, because region.inliers must stay in index order.
    std::sort(pts.begin(), pts.end(), [&](int a, int b) {
      return keypoints[a].x1 < keypoints[b].x1 ||
             (keypoints[a].x1 == keypoints[b].x1 && keypoints[a].y1 < keypoints[b].y1);
    });
    std::vector<int> hull(2 * pts.size());
    size_t k = 0;
    auto turn = [&](int o, int a, int b) {
      return cross(keypoints[o].x1, keypoints[o].y1, keypoints[a].x1, keypoints[a].y1,
                   keypoints[b].x1, keypoints[b].y1);
    };
    // The first pass builds one chain from left to right. Popping on a turn of 0 as well drops
    // collinear points, leaving only true corners.
    for (size_t i = 0; i < pts.size(); ++i) {
      while (k >= 2 && turn(hull[k - 2], hull[k - 1], pts[i]) <= 0) --k;
      hull[k++] = pts[i];
    }
    // The second pass returns from right to left; lower keeps it from popping points of the first
    // chain.
    for (size_t i = pts.size() - 1, lower = k + 1; i-- > 0;) {
      while (k >= lower && turn(hull[k - 2], hull[k - 1], pts[i]) <= 0) --k;
      hull[k++] = pts[i];
    }
    // The walk ends on its starting point, so the repeated last entry is dropped: a square's hull
    // has k = 5 and keeps 4 corners.
    hull.resize(k > 0 ? k - 1 : 0);
    for (int i : hull) {
      region.outlineX.push_back(keypoints[i].x1);
      region.outlineY.push_back(keypoints[i].y1);
    }
    std::vector<int> rest;
    std::set_difference(left.begin(), left.end(), region.inliers.begin(), region.inliers.end(),
                        std::back_inserter(rest));
    // Removing the inliers means that a match belongs to at most one region.
    left.swap(rest);
    regions.push_back(std::move(region));
  }
  return regions;
}

}  // namespace trl::keypoints
