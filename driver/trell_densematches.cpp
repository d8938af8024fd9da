// The dense search's steps: the two pyramids, per level (coarsest first) the descriptor field
// of each image, the guesses handed down from the coarser level, rounds of propagation and
// random search; then the forward-backward check of the finest fields.
#include "driver/trell_densematches.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/parallel.h"
#include "driver/trell_hostdescriptors.h"
#include "matching/HOGMatch_search.h"

namespace trl::detail {
namespace {

// The method's descriptor: 15 orientation bins in each of 3 x 3 cells.
constexpr int kBins = trl::matching::kDescriptorBins;
constexpr int kValues = trl::matching::kDescriptorSize;
constexpr long kRowGrain = 4;
// The coarsest level keeps both sides at least this long (the descriptor reaches about
// 1.5 cells beyond its point).
constexpr int kMinLevelSide = 32;
// A candidate whose point leaves the second image.
constexpr float kOutside = 1e9f;
// Regularises the descriptor's normalisation on flat image regions (squared histogram mass).
constexpr float kNormFloor = 1.0f;

// One pyramid level of one image: its 15-bin orientation histogram field.
struct Level {
  CTensor<float> hog;
  int width = 0, height = 0;
};

Level makeLevel(const CTensor<float>& image) {
  Level l;
  CTensor<float> copy = image;
  computeHOG(copy, l.hog);
  l.width = image.xSize();
  l.height = image.ySize();
  return l;
}

// The descriptor at integer point (x, y): 3 x 3 cells `cell` px apart of 15 bins each
// (clamped to the image), L2-normalised so that a change of contrast matters little.
void descriptorAt(const Level& l, int x, int y, int cell, float* out) {
  float norm = 0.0f;
  int k = 0;
  for (int cy = -1; cy <= 1; ++cy)
    for (int cx = -1; cx <= 1; ++cx) {
      const int px = std::clamp(x + cx * cell, 0, l.width - 1);
      const int py = std::clamp(y + cy * cell, 0, l.height - 1);
      for (int b = 0; b < kBins; ++b) {
        const float v = l.hog(px, py, b);
        out[k++] = v;
        norm += v * v;
      }
    }
  const float scale = 1.0f / std::sqrt(norm + kNormFloor);
  for (int i = 0; i < kValues; ++i) out[i] *= scale;
}

uint32_t mix(uint32_t a) {
  a ^= a >> 16;
  a *= 0x7feb352dU;
  a ^= a >> 15;
  a *= 0x846ca68bU;
  a ^= a >> 16;
  return a;
}

// The guesses (whole-pixel displacements) and their costs at the grid points of one level.
struct Field {
  int gw = 0, gh = 0;
  std::vector<float> u, v, cost;
};

Field zeroField(int width, int height, int step) {
  Field f;
  f.gw = (width + step - 1) / step;
  f.gh = (height + step - 1) / step;
  f.u.assign(size_t(f.gw) * f.gh, 0.0f);
  f.v = f.u;
  f.cost.assign(f.u.size(), kOutside);
  return f;
}

// The finer level's guesses: each grid point takes the nearest coarse grid point's guess,
// scaled by the size ratio between the levels and rounded to whole pixels.
Field handDown(const Field& coarse, int width, int height, float sx, float sy, int step) {
  Field f = zeroField(width, height, step);
  for (int gy = 0; gy < f.gh; ++gy)
    for (int gx = 0; gx < f.gw; ++gx) {
      const int cx =
          std::clamp(int(std::lround(((float(gx * step) + 0.5f) / sx - 0.5f) / float(step))), 0,
                     coarse.gw - 1);
      const int cy =
          std::clamp(int(std::lround(((float(gy * step) + 0.5f) / sy - 0.5f) / float(step))), 0,
                     coarse.gh - 1);
      const size_t c = size_t(cy) * coarse.gw + cx, i = size_t(gy) * f.gw + gx;
      f.u[i] = std::round(coarse.u[c] * sx);
      f.v[i] = std::round(coarse.v[c] * sy);
    }
  return f;
}

// Improves the guesses of `f` (level a into level b) by rounds of candidates: the
// neighbours' guesses one and three grid points away and random ones around the best so far.
// Each round reads the previous round's field only, so the rows may run in any order.
void searchLevel(const Level& a, const Level& b, Field& f, const DenseSearchSettings& s,
                 int randomRadius, int levelIndex) {
  const int gw = f.gw, gh = f.gh, step = s.step;
  std::vector<float> own(size_t(gw) * gh * kValues);
  trl::device::parallelFor(long(gh), kRowGrain, [&](long gy) {
    for (int gx = 0; gx < gw; ++gx)
      descriptorAt(a, gx * step, int(gy) * step, s.cell, &own[(size_t(gy) * gw + gx) * kValues]);
  });
  auto cost = [&](size_t i, float u, float v) {
    const int x = int(i % gw) * step, y = int(i / gw) * step;
    const int tx = x + int(u), ty = y + int(v);
    if (tx < 0 || ty < 0 || tx >= b.width || ty >= b.height) return kOutside;
    float d[kValues];
    descriptorAt(b, tx, ty, s.cell, d);
    const float* q = &own[i * kValues];
    float e = 0.0f;
    for (int k = 0; k < kValues; ++k) e += (q[k] - d[k]) * (q[k] - d[k]);
    return e;
  };
  trl::device::parallelFor(long(gh), kRowGrain, [&](long gy) {
    for (int gx = 0; gx < gw; ++gx) {
      const size_t i = size_t(gy) * gw + gx;
      f.cost[i] = cost(i, f.u[i], f.v[i]);
    }
  });
  static constexpr int kNeighbours[8][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1},
                                            {-3, 0}, {3, 0}, {0, -3}, {0, 3}};
  for (int round = 0; round < s.iterations; ++round) {
    Field next = f;
    trl::device::parallelFor(long(gh), kRowGrain, [&](long gyl) {
      const int gy = int(gyl);
      for (int gx = 0; gx < gw; ++gx) {
        const size_t i = size_t(gy) * gw + gx;
        float bu = f.u[i], bv = f.v[i], bc = f.cost[i];
        auto consider = [&](float u, float v) {
          const float c = cost(i, u, v);
          if (c < bc) bc = c, bu = u, bv = v;
        };
        for (const auto& o : kNeighbours) {
          const int nx = gx + o[0], ny = gy + o[1];
          if (nx < 0 || ny < 0 || nx >= gw || ny >= gh) continue;
          const size_t n = size_t(ny) * gw + nx;
          consider(f.u[n], f.v[n]);
        }
        float r = float(randomRadius);
        for (int k = 0; k < s.randomSamples && r >= 1.0f; ++k, r *= 0.5f) {
          const uint32_t h =
              mix(uint32_t(i) * 2654435761U ^ uint32_t(round * 97 + k * 13 + levelIndex * 1009));
          const float ru = (float(h & 0xffffU) / 65535.0f * 2.0f - 1.0f) * r;
          const float rv = (float(h >> 16) / 65535.0f * 2.0f - 1.0f) * r;
          consider(std::round(bu + ru), std::round(bv + rv));
        }
        next.u[i] = bu;
        next.v[i] = bv;
        next.cost[i] = bc;
      }
    });
    f = std::move(next);
  }
}

std::vector<CTensor<float>> pyramid(const CTensor<float>& image, int levels) {
  std::vector<CTensor<float>> p{image};
  for (int l = 1; l < levels; ++l) {
    CTensor<float> next = p.back();
    next.downsample(next.xSize() / 2, next.ySize() / 2);
    p.push_back(std::move(next));
  }
  return p;
}

// The finest field of one direction, searched coarse to fine.
Field searchDirection(const std::vector<CTensor<float>>& from,
                      const std::vector<CTensor<float>>& to, int radius,
                      const DenseSearchSettings& s) {
  const int levels = int(from.size());
  Field f;
  for (int l = levels - 1; l >= 0; --l) {
    const Level a = makeLevel(from[l]), b = makeLevel(to[l]);
    int randomRadius = s.step;
    if (l == levels - 1) {
      f = zeroField(a.width, a.height, s.step);
      randomRadius = std::max(s.step, radius >> l);
    } else {
      f = handDown(f, a.width, a.height, float(a.width) / float(from[l + 1].xSize()),
                   float(a.height) / float(from[l + 1].ySize()), s.step);
    }
    searchLevel(a, b, f, s, randomRadius, l);
  }
  return f;
}

// The grid matches of `f` that `reverse` sends back near their start.
trl::matching::Correspondences consistent(const Field& f, const Field& reverse,
                                          const DenseSearchSettings& s) {
  trl::matching::Correspondences m;
  const float limit = s.consistencyPx + 0.75f * float(s.step);
  for (int gy = 0; gy < f.gh; ++gy)
    for (int gx = 0; gx < f.gw; ++gx) {
      const size_t i = size_t(gy) * f.gw + gx;
      if (!(f.cost[i] < kOutside)) continue;
      const float x = float(gx * s.step), y = float(gy * s.step);
      const float tx = x + f.u[i], ty = y + f.v[i];
      const int rx = std::clamp(int(std::lround(tx / float(s.step))), 0, reverse.gw - 1);
      const int ry = std::clamp(int(std::lround(ty / float(s.step))), 0, reverse.gh - 1);
      const size_t r = size_t(ry) * reverse.gw + rx;
      if (std::hypot(tx + reverse.u[r] - x, ty + reverse.v[r] - y) > limit) continue;
      m.push_back({x, y, tx, ty, f.cost[i]});
    }
  return m;
}

int levelsFor(int width, int height, int wanted) {
  int levels = 1;
  while (levels < wanted && std::min(width, height) >> levels >= kMinLevelSide) ++levels;
  return levels;
}

}  // namespace

DenseMatchesBothWays denseMatchesBothWays(const CTensor<float>& image1,
                                          const CTensor<float>& image2, int radius,
                                          const DenseSearchSettings& s) {
  if (image1.xSize() != image2.xSize() || image1.ySize() != image2.ySize() ||
      image1.zSize() != image2.zSize() || image1.xSize() < 1 || image1.ySize() < 1)
    throw std::invalid_argument("denseMatchesBothWays: two non-empty images of one size needed");
  if (radius < 1 || s.step < 1 || s.cell < 1 || s.levels < 1 || s.iterations < 0 ||
      s.randomSamples < 0 || !(s.consistencyPx >= 0))
    throw std::invalid_argument("denseMatchesBothWays: radius " + std::to_string(radius) +
                                " or settings out of range");
  const int levels = levelsFor(image1.xSize(), image1.ySize(), s.levels);
  const std::vector<CTensor<float>> p1 = pyramid(image1, levels), p2 = pyramid(image2, levels);
  const Field forward = searchDirection(p1, p2, radius, s);
  const Field backward = searchDirection(p2, p1, radius, s);
  return {consistent(forward, backward, s), consistent(backward, forward, s)};
}

}  // namespace trl::detail
