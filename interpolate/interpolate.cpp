// The interpolation's steps in order: usable seeds from the matches, the cost map, geodesic
// neighbours, vetting (then neighbours again without the dropped seeds), a weighted affine fit
// per seed, and each pixel evaluated with the fit of its nearest seed.
#include "interpolate/interpolate.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/parallel.h"
#include "interpolate/interpolate_edges.h"
#include "interpolate/interpolate_geodesic.h"

namespace trl::interpolate {
namespace {

using trl::matching::Correspondence;
using trl::matching::Correspondences;

constexpr long kSeedGrain = 256;
constexpr long kRowGrain = 16;
// A fit's normal matrix whose determinant is below this share of its diagonal's product is
// taken as degenerate (neighbours on one line, or one of them weighing nearly everything).
constexpr double kDegenerateShare = 1e-3;
// Fewer vetting neighbours than this leave a match unjudged (kept).
constexpr int kMinVetNeighbours = 2;

void checkSettings(const CTensor<float>& image, const InterpolateSettings& s) {
  if (image.xSize() < 1 || image.ySize() < 1 || image.zSize() < 1)
    throw std::invalid_argument("interpolateMatches: the image is empty");
  if (s.neighbours < 1 || s.neighbours > 1024 || !(s.distanceScale > 0) ||
      !std::isfinite(s.distanceScale) || !(s.edgeWeight >= 0) || !std::isfinite(s.edgeWeight) ||
      s.minAffineMatches < 3 || s.vetNeighbours < 0 || s.vetNeighbours > 1024 ||
      !(s.vetAbsolute >= 0) || !(s.vetRelative >= 0))
    throw std::invalid_argument(
        "interpolateMatches: neighbours and vetNeighbours up to 1024, a distance scale > 0, an "
        "edge weight >= 0, minAffineMatches >= 3 and vetting tolerances >= 0 are required, not "
        "neighbours " +
        std::to_string(s.neighbours) + ", distance scale " + std::to_string(s.distanceScale));
}

// The matches usable as seeds: finite, starting inside the image; of several starting at one
// pixel the cheapest (then the first) is kept.
struct Seeds {
  std::vector<int> match;  // index into the matches
  std::vector<int> pixel;
  std::vector<float> x, y, u, v;
  int size() const { return int(match.size()); }
};

Seeds usableSeeds(const Correspondences& matches, int width, int height) {
  std::vector<int> owner(size_t(width) * height, -1);
  for (int i = 0; i < int(matches.size()); ++i) {
    const Correspondence& c = matches[i];
    if (!std::isfinite(c.x1) || !std::isfinite(c.y1) || !std::isfinite(c.x2) ||
        !std::isfinite(c.y2))
      continue;
    const float px = std::round(c.x1), py = std::round(c.y1);
    if (!(px >= 0 && px < float(width) && py >= 0 && py < float(height))) continue;
    int& o = owner[size_t(py) * width + size_t(px)];
    if (o < 0 || c.cost < matches[o].cost) o = i;
  }
  Seeds s;
  for (int i = 0; i < int(matches.size()); ++i) {
    const Correspondence& c = matches[i];
    if (!std::isfinite(c.x1) || !std::isfinite(c.y1)) continue;
    const float px = std::round(c.x1), py = std::round(c.y1);
    if (!(px >= 0 && px < float(width) && py >= 0 && py < float(height))) continue;
    const int p = int(py) * width + int(px);
    if (owner[p] != i) continue;
    s.match.push_back(i);
    s.pixel.push_back(p);
    s.x.push_back(c.x1);
    s.y.push_back(c.y1);
    s.u.push_back(c.x2 - c.x1);
    s.v.push_back(c.y2 - c.y1);
  }
  return s;
}

Seeds subset(const Seeds& s, const std::vector<unsigned char>& keep) {
  Seeds r;
  for (int i = 0; i < s.size(); ++i) {
    if (!keep[i]) continue;
    r.match.push_back(s.match[i]);
    r.pixel.push_back(s.pixel[i]);
    r.x.push_back(s.x[i]);
    r.y.push_back(s.y[i]);
    r.u.push_back(s.u[i]);
    r.v.push_back(s.v[i]);
  }
  return r;
}

struct Geodesic {
  NearestSeeds nearest;
  SeedNeighbours neighbours;
};

Geodesic geodesic(const std::vector<float>& cost, int width, int height, const Seeds& seeds,
                  int k) {
  Geodesic g;
  g.nearest = nearestSeeds(cost, width, height, seeds.pixel);
  g.neighbours = nearestSeedsOfSeeds(seedGraph(g.nearest, cost, width, height, seeds.size()), k);
  return g;
}

float median(std::vector<float>& values) {
  const size_t m = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + m, values.end());
  float upper = values[m];
  if (values.size() % 2 == 1) return upper;
  const float lower = *std::max_element(values.begin(), values.begin() + m);
  return 0.5f * (lower + upper);
}

// 1 for the seeds whose motion agrees with the median of their vetting neighbours.
std::vector<unsigned char> agreeing(const Seeds& seeds, const SeedNeighbours& nb,
                                    const InterpolateSettings& s) {
  std::vector<unsigned char> keep(seeds.size(), 1);
  trl::device::parallelForChunks(long(seeds.size()), kSeedGrain, [&](long begin, long end) {
    std::vector<float> us, vs;
    for (long i = begin; i < end; ++i) {
      us.clear();
      vs.clear();
      const size_t slot = size_t(i) * nb.k;
      for (int j = 1; j < nb.count[i]; ++j) {  // slot 0 is the seed itself
        us.push_back(seeds.u[nb.index[slot + j]]);
        vs.push_back(seeds.v[nb.index[slot + j]]);
      }
      if (int(us.size()) < kMinVetNeighbours) continue;
      const float mu = median(us), mv = median(vs);
      const float du = seeds.u[i] - mu, dv = seeds.v[i] - mv;
      const float limit = s.vetAbsolute + s.vetRelative * std::sqrt(mu * mu + mv * mv);
      keep[i] = du * du + dv * dv <= limit * limit;
    }
  });
  return keep;
}

// A seed's motion about its own position: u = u0 + ux (x - xs) + uy (y - ys), v likewise.
struct Motion {
  float u0 = 0, ux = 0, uy = 0, v0 = 0, vx = 0, vy = 0;
};

Motion fitMotion(const Seeds& seeds, const SeedNeighbours& nb, int seed,
                 const InterpolateSettings& s) {
  const size_t slot = size_t(seed) * nb.k;
  const int count = nb.count[seed];
  // Weighted sums in double: the normal equations of the least-squares fit.
  double sxx = 0, sxy = 0, syy = 0, sx = 0, sy = 0, s1 = 0;
  double ux = 0, uy = 0, u1 = 0, vx = 0, vy = 0, v1 = 0;
  for (int j = 0; j < count; ++j) {
    const int m = nb.index[slot + j];
    const double w = std::exp(-double(nb.distance[slot + j]) / double(s.distanceScale));
    const double dx = double(seeds.x[m]) - seeds.x[seed], dy = double(seeds.y[m]) - seeds.y[seed];
    sxx += w * dx * dx;
    sxy += w * dx * dy;
    syy += w * dy * dy;
    sx += w * dx;
    sy += w * dy;
    s1 += w;
    ux += w * dx * seeds.u[m];
    uy += w * dy * seeds.u[m];
    u1 += w * seeds.u[m];
    vx += w * dx * seeds.v[m];
    vy += w * dy * seeds.v[m];
    v1 += w * seeds.v[m];
  }
  Motion r;
  // Cofactors of the symmetric matrix [sxx sxy sx; sxy syy sy; sx sy s1].
  const double c00 = syy * s1 - sy * sy, c01 = sx * sy - sxy * s1, c02 = sxy * sy - syy * sx;
  const double c11 = sxx * s1 - sx * sx, c12 = sxy * sx - sxx * sy, c22 = sxx * syy - sxy * sxy;
  const double det = sxx * c00 + sxy * c01 + sx * c02;
  if (count >= s.minAffineMatches && det > kDegenerateShare * sxx * syy * s1) {
    // (a, b, c) = M^-1 (rx, ry, r1) for each component.
    auto solve = [&](double rx, double ry, double r1, float& a, float& b, float& c) {
      a = float((c00 * rx + c01 * ry + c02 * r1) / det);
      b = float((c01 * rx + c11 * ry + c12 * r1) / det);
      c = float((c02 * rx + c12 * ry + c22 * r1) / det);
    };
    solve(ux, uy, u1, r.ux, r.uy, r.u0);
    solve(vx, vy, v1, r.vx, r.vy, r.v0);
  } else {
    r.u0 = float(u1 / s1);
    r.v0 = float(v1 / s1);
  }
  return r;
}

}  // namespace

Correspondences vetMatches(const CTensor<float>& image, const Correspondences& matches,
                           const InterpolateSettings& s) {
  checkSettings(image, s);
  const int width = image.xSize(), height = image.ySize();
  const Seeds seeds = usableSeeds(matches, width, height);
  std::vector<unsigned char> keep(seeds.size(), 1);
  if (s.vetNeighbours > 0 && seeds.size() > 0) {
    const Geodesic g =
        geodesic(edgeCost(image, s.edgeWeight), width, height, seeds, s.vetNeighbours + 1);
    keep = agreeing(seeds, g.neighbours, s);
  }
  Correspondences r;
  for (int i = 0; i < seeds.size(); ++i)
    if (keep[i]) r.push_back(matches[seeds.match[i]]);
  return r;
}

CTensor<float> interpolateMatches(const CTensor<float>& image, const Correspondences& matches,
                                  const InterpolateSettings& s) {
  checkSettings(image, s);
  const int width = image.xSize(), height = image.ySize();
  CTensor<float> flow(width, height, 2, 0.0f);
  const std::vector<float> cost = edgeCost(image, s.edgeWeight);
  Seeds seeds = usableSeeds(matches, width, height);
  if (s.vetNeighbours > 0 && seeds.size() > 0)
    seeds = subset(
        seeds,
        agreeing(seeds, geodesic(cost, width, height, seeds, s.vetNeighbours + 1).neighbours, s));
  if (seeds.size() == 0) return flow;
  const Geodesic g = geodesic(cost, width, height, seeds, s.neighbours);

  std::vector<Motion> motion(seeds.size());
  trl::device::parallelFor(long(seeds.size()), kSeedGrain,
                           [&](long i) { motion[i] = fitMotion(seeds, g.neighbours, int(i), s); });

  float* u = flow.plane(0);
  float* v = flow.plane(1);
  trl::device::parallelFor(long(height), kRowGrain, [&](long y) {
    for (int x = 0; x < width; ++x) {
      const int p = int(y) * width + x, l = g.nearest.label[p];
      if (l < 0) continue;
      const Motion& m = motion[l];
      const float dx = float(x) - seeds.x[l], dy = float(y) - seeds.y[l];
      u[p] = m.u0 + m.ux * dx + m.uy * dy;
      v[p] = m.v0 + m.vx * dx + m.vy * dy;
    }
  });
  return flow;
}

}  // namespace trl::interpolate
