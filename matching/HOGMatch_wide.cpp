// The coarse-to-fine descriptor search for radii beyond 80 pixels, and the radius rules.
//
// One pass (forward from the grid, or backward from the forward matches) runs in three steps:
// 1. Coarse: both images reduced by an integer factor f (box means of f x f pixels), their
//    descriptor fields and energies computed as at full resolution, and the exhaustive
//    search of +-ceil(R / f) <= 80 coarse pixels run from the coarse pixel of every point
//    (points that share a coarse pixel share its search), with candidates up to 4 coarse
//    pixels from the border.
// 2. Fine: the full-resolution search of the same pass, in a window of +-3f pixels around
//    the point moved by f times its coarse displacement. Points without a coarse candidate
//    are skipped as the exhaustive pass skips points without a match.
// 3. Near: the method's exhaustive +-80 search of the same pass; each point keeps the better
//    of the two windows' best candidates (and the smallest other distance of both as its
//    runner-up), so a wide radius finds everything the method's window finds.
// The fine and near steps decide the match and its two distances with the full-resolution
// descriptors, rejections and distance, so the consistency check and the weight that follow
// are those of the exhaustive search. The backward pass is a search of its own over the whole
// radius (not a look near the starting point), so that a point hidden in the second image,
// whose forward match lies on another surface, is not confirmed by its neighbourhood.
//
// Measured at 640 x 480, radius 320, one thread, on the scene with two objects moving 120 to
// 250 pixels: without step 3 matching took 0.55 times the method's time and the whole call
// 0.8 times, but on the scene with objects moving 40 to 80 pixels the objects' endpoint error
// rose from 1.62 to 3.06 pixels (a coarse descriptor spans 60 pixels and blurs small
// objects). With it matching takes about 1.5 times the method's, the whole call 1.2 times;
// that scene gives 1.67 and 0.49 pixels (objects, background) against the method's 1.62 and
// 0.49, and on the fast scene the background's error falls from 4.46 to 1.78 pixels.

#include "matching/HOGMatch_wide.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/buffer.h"
#include "gpu/OpticalFlowGPU_conventions.h"
#include "matching/HOGMatch_confidence.h"
#include "matching/HOGMatch_descriptors.h"
#include "matching/HOGMatch_search.h"

using namespace trl::device;

namespace trl::matching {
namespace {

// The coarse searches keep their candidates only as far from the border as the descriptor
// needs (its outer cells 4 pixels out), not the 12 pixels of the full-resolution grid, which
// would hide a band 12 f pixels wide at the full resolution.
constexpr int kCoarseBorder = kCellStep;
constexpr int kMinCoarseSide = 2 * kSearchBorder + 1;

using Buffers = trl::device::DeviceBufferSet;

// A device copy of a host vector, owned by `buffers`.
template <class T>
T* upload(Buffers& buffers, const std::vector<T>& host) {
  T* d = buffers.allocate<T>(host.size());
  CUDA_SAFE_CALL(cudaMemcpy(d, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice));
  return d;
}

template <class T>
std::vector<T> download(const T* device, int n) {
  std::vector<T> host(static_cast<size_t>(n));
  CUDA_SAFE_CALL(cudaMemcpy(host.data(), device, size_t(n) * sizeof(T), cudaMemcpyDeviceToHost));
  return host;
}

// Coarse pixel (x, y) of every channel: the mean of the f x f pixels from (f x, f y) on,
// summed in float row by row, then divided by f * f.
TRELL_HD inline void reduceBoxPixel(int x, int y, const float* in, float* out, int factor,
                                    int channels, int height, int pitch, int coarseHeight,
                                    int coarsePitch) {
  const float area = float(factor * factor);
  for (int c = 0; c < channels; ++c) {
    const float* block = in + (size_t(c) * height + size_t(y) * factor) * pitch + x * factor;
    float sum = 0.0f;
    for (int j = 0; j < factor; ++j)
      for (int i = 0; i < factor; ++i) sum += block[j * pitch + i];
    out[(size_t(c) * coarseHeight + y) * coarsePitch + x] = sum / area;
  }
}

// One image at the coarse resolution: its planes, descriptor field and energy.
struct CoarseImage {
  float *image, *hog, *energy;
};

// The coarse copies of both images and what the coarse searches read.
struct CoarseLevel {
  WidePlan plan;
  int pitch = 0;
  CoarseImage first{}, second{};
  float* conf = nullptr;  // cleared: the coarse searches do not test the confidence

  CoarseLevel(const MatchPlanes& m, const WidePlan& p, Buffers& buffers) : plan(p) {
    const int cw = p.coarseWidth, ch = p.coarseHeight;
    // The pitch of a pitched allocation of the coarse width and eight columns more; every
    // coarse plane uses it. The vectorised search reads groups of eight candidates, whose
    // unused lanes reach up to seven columns past the window and four more for the
    // descriptor's outer cells: with the coarse border of 4 that is past the image's last
    // column, so the rows carry the room for it (those lanes are read, never used).
    pitch = int(trl::device::DeviceBuffer(size_t(cw + 8) * sizeof(float), 1).pitchBytes() /
                sizeof(float));
    const size_t plane = size_t(pitch) * size_t(ch);
    for (CoarseImage* c : {&first, &second}) {
      c->image = buffers.allocate<float>(size_t(m.channels) * plane);
      c->hog = buffers.allocate<float>(size_t(kDescriptorBins) * plane);
      c->energy = buffers.allocate<float>(plane);
    }
    conf = buffers.allocate<float>(plane);
    CUDA_SAFE_CALL(cudaMemset(conf, 0, plane * sizeof(float)));
    reduce(m, m.img1, first);
    reduce(m, m.img2, second);
  }

  void reduce(const MatchPlanes& m, const float* image, CoarseImage& c) const {
    const int cw = plan.coarseWidth, ch = plan.coarseHeight, f = plan.factor;
    const int channels = m.channels, height = m.height, finePitch = m.pitch, cp = pitch;
    float* out = c.image;
    cudaConfigureCall(pixelGrid(cw, ch), pixelBlock());
    launchThreads([=] TRELL_HD(const ThreadIndex& t) {
      const int x = int(t.blockIdx.x * t.blockDim.x + t.threadIdx.x);
      const int y = int(t.blockIdx.y * t.blockDim.y + t.threadIdx.y);
      if (x < cw && y < ch)
        reduceBoxPixel(x, y, image, out, f, channels, height, finePitch, ch, cp);
    });
    CUDA_SAFE_CALL(cudaMemset(c.hog, 0, size_t(kDescriptorBins) * plane() * sizeof(float)));
    gComputeHOG(c.image, c.hog, channels, kDescriptorBins, ch, cw, cp);
    cudaConfigureCall(pixelGrid(cw, ch), pixelBlock());
    computeEnergy_kernel(c.hog, c.energy, ch, cw, cp, kDescriptorBins);
    CUT_CHECK_ERROR("coarse descriptors");
  }

  size_t plane() const { return size_t(pitch) * size_t(plan.coarseHeight); }
};

// The exhaustive search of the SearchArgs' radius; the vectorised path covers windows of up
// to 161 columns, wider ones take the plain blocks.
void search(const SearchArgs& s, int n) {
  if (s.radius <= kSearchRadius)
    hogMatchFast(s, n);
  else
    hogMatchPlain(s, n);
}

// The search of the points (pointX, pointY) forward (image1 into image2, with the confidence
// test) or backward, into `out`; radius and centres are the caller's to set.
SearchArgs passArgs(const MatchPlanes& m, bool forward, const int* pointX, const int* pointY,
                    const PassOutputs& out) {
  return {forward ? m.img1 : m.img2,
          forward ? m.img2 : m.img1,
          forward ? m.hog1 : m.hog2,
          forward ? m.hog2 : m.hog1,
          m.conf,
          forward ? 1 : 0,
          forward ? m.energy1 : m.energy2,
          forward ? m.energy2 : m.energy1,
          m.meanConf,
          out.matchX,
          out.matchY,
          out.bestDist,
          out.secondDist,
          pointX,
          pointY,
          m.height,
          m.width,
          m.pitch};
}

// One pass coarse to fine from the n points (an entry of 0 marks an absent point). `from`
// and `to` select the image searched from and the image searched in.
void widePass(const MatchPlanes& m, const CoarseLevel& level, bool forward,
              const std::vector<int>& pointX, const std::vector<int>& pointY,
              const PassOutputs& out) {
  const WidePlan& p = level.plan;
  const int n = int(pointX.size()), f = p.factor;
  const int cw = p.coarseWidth, ch = p.coarseHeight;
  const CoarseImage& from = forward ? level.first : level.second;
  const CoarseImage& to = forward ? level.second : level.first;

  // The forward pass searches only from points that pass the confidence test, which the
  // fine pass applies again; skipping the others here saves their coarse searches.
  std::vector<float> conf;
  if (forward) conf = download(m.conf, m.pitch * m.height);
  const auto searched = [&](int i) {
    const int x = pointX[size_t(i)], y = pointY[size_t(i)];
    if (x == 0 || y == 0) return false;
    if (!forward) return true;
    const int corner = truncateToInt(conf[size_t(y) * size_t(m.pitch) + size_t(x)]);
    return !(double(corner) < double(m.meanConf) * 0.125);
  };

  // Coarse points: the coarse pixel of each searched point, kept inside the coarse search
  // border, one search per distinct pixel.
  const auto coarse = [](int v, int factor, int side) {
    return std::clamp(v / factor, kCoarseBorder, side - kCoarseBorder - 1);
  };
  std::vector<int> slot(size_t(cw) * size_t(ch), -1), pointSlot(size_t(n), -1);
  std::vector<int> coarseX, coarseY;
  for (int i = 0; i < n; ++i) {
    if (!searched(i)) continue;
    const int cx = coarse(pointX[size_t(i)], f, cw), cy = coarse(pointY[size_t(i)], f, ch);
    int& s = slot[size_t(cy) * size_t(cw) + size_t(cx)];
    if (s < 0) {
      s = int(coarseX.size());
      coarseX.push_back(cx);
      coarseY.push_back(cy);
    }
    pointSlot[size_t(i)] = s;
  }
  const int nc = int(coarseX.size());
  if (nc == 0) return;

  Buffers buffers;
  const int* dCoarseX = upload(buffers, coarseX);
  const int* dCoarseY = upload(buffers, coarseY);
  int* matchX = upload(buffers, std::vector<int>(size_t(nc), 0));
  int* matchY = upload(buffers, std::vector<int>(size_t(nc), 0));
  float* best = buffers.allocate<float>(size_t(nc));
  float* second = buffers.allocate<float>(size_t(nc));
  SearchArgs cs{from.image,  to.image,  from.hog, to.hog, level.conf, 0,
                from.energy, to.energy, 0.0f,     matchX, matchY,     best,
                second,      dCoarseX,  dCoarseY, ch,     cw,         level.pitch};
  cs.radius = p.coarseRadius;
  cs.border = kCoarseBorder;
  search(cs, nc);
  const std::vector<int> hostMatchX = download(matchX, nc), hostMatchY = download(matchY, nc);

  // Fine points and window centres: the point moved by f times its coarse displacement.
  std::vector<int> fineX(size_t(n), 0), fineY(size_t(n), 0), centreX(size_t(n), 0),
      centreY(size_t(n), 0);
  for (int i = 0; i < n; ++i) {
    const int s = pointSlot[size_t(i)];
    if (s < 0 || hostMatchX[size_t(s)] == 0) continue;
    fineX[size_t(i)] = pointX[size_t(i)];
    fineY[size_t(i)] = pointY[size_t(i)];
    centreX[size_t(i)] = pointX[size_t(i)] + f * (hostMatchX[size_t(s)] - coarseX[size_t(s)]);
    centreY[size_t(i)] = pointY[size_t(i)] + f * (hostMatchY[size_t(s)] - coarseY[size_t(s)]);
  }
  SearchArgs fs = passArgs(m, forward, upload(buffers, fineX), upload(buffers, fineY), out);
  fs.radius = p.refineRadius;
  fs.centreX = upload(buffers, centreX);
  fs.centreY = upload(buffers, centreY);
  search(fs, n);
}

// The exhaustive search of `radius` around each point at full resolution, forward (with the
// confidence test) or backward.
void exhaustivePass(const MatchPlanes& m, bool forward, const int* pointX, const int* pointY, int n,
                    const PassOutputs& out, int radius) {
  SearchArgs s = passArgs(m, forward, pointX, pointY, out);
  s.radius = radius;
  search(s, n);
}

void clear(const PassOutputs& o, int n) {
  CUDA_SAFE_CALL(cudaMemset(o.matchX, 0, size_t(n) * sizeof(int)));
  CUDA_SAFE_CALL(cudaMemset(o.matchY, 0, size_t(n) * sizeof(int)));
}

PassOutputs passOutputs(Buffers& buffers, int n) {
  const PassOutputs o{buffers.allocate<int>(size_t(n)), buffers.allocate<int>(size_t(n)),
                      buffers.allocate<float>(size_t(n)), buffers.allocate<float>(size_t(n))};
  clear(o, n);
  return o;
}

// For every point searched by both passes, into `a` the best candidate of both windows and
// the smallest distance among the others (a candidate in both windows counts once); a point
// only one pass found keeps that pass's result. Equal best distances at two positions give
// the first in row-major order and a runner-up of the same distance, as within one window.
void keepBetter(const PassOutputs& a, const PassOutputs& b, int n) {
  std::vector<int> ax = download(a.matchX, n), ay = download(a.matchY, n);
  std::vector<float> ab = download(a.bestDist, n), as = download(a.secondDist, n);
  const std::vector<int> bx = download(b.matchX, n), by = download(b.matchY, n);
  const std::vector<float> bb = download(b.bestDist, n), bs = download(b.secondDist, n);
  for (size_t i = 0; i < size_t(n); ++i) {
    if (bx[i] == 0) continue;
    if (ax[i] == 0) {
      ax[i] = bx[i];
      ay[i] = by[i];
      ab[i] = bb[i];
      as[i] = bs[i];
    } else if (ax[i] == bx[i] && ay[i] == by[i]) {
      as[i] = minKeep(as[i], bs[i]);
    } else {
      const bool bFirst = by[i] < ay[i] || (by[i] == ay[i] && bx[i] < ax[i]);
      if (bb[i] < ab[i] || (bb[i] == ab[i] && bFirst)) {
        const float loser = ab[i];
        ax[i] = bx[i];
        ay[i] = by[i];
        ab[i] = bb[i];
        as[i] = minKeep(bs[i], loser);
      } else {
        as[i] = minKeep(as[i], bb[i]);
      }
    }
  }
  const auto up = [n](auto* device, const auto& host) {
    CUDA_SAFE_CALL(
        cudaMemcpy(device, host.data(), size_t(n) * sizeof(host[0]), cudaMemcpyHostToDevice));
  };
  up(a.matchX, ax);
  up(a.matchY, ay);
  up(a.bestDist, ab);
  up(a.secondDist, as);
}

}  // namespace

void checkSearchRadius(const char* who, int radius, int width, int height) {
  const int side = std::max(width, height);
  // The method's radius is valid at every size the driver takes.
  if (radius != kSearchRadius && (radius < kMinSearchRadius || radius > side))
    throw std::invalid_argument(std::string(who) + ": search radius " + std::to_string(radius) +
                                " is outside 8 to " + std::to_string(side) +
                                " (the larger image side) pixels");
}

WidePlan widePlan(int radius, int width, int height) {
  WidePlan p;
  p.coarseRadius = radius;
  if (radius <= kSearchRadius) return p;
  // The smallest factor whose coarse radius fits the vectorised search, reduced while the
  // coarse images would be too small for a search grid.
  int f = (radius + kSearchRadius - 1) / kSearchRadius;
  while (f > 1 && (width / f < kMinCoarseSide || height / f < kMinCoarseSide)) --f;
  if (f == 1) return p;  // small images: the exhaustive search of the whole radius
  p.factor = f;
  p.coarseWidth = width / f;
  p.coarseHeight = height / f;
  p.coarseRadius = (radius + f - 1) / f;
  // The coarse displacement is off by up to f - 1 pixels from the pixel split and one or two
  // coarse pixels more from the coarse match itself. On the 640 x 480 scene with objects
  // moving 40 to 80 pixels at radius 320, +-2f kept 1085 object matches, +-3f 1139, +-4f
  // 1164 (the exhaustive search 1332), at a small cost beside the coarse search.
  p.refineRadius = std::min(3 * f, kSearchRadius);
  return p;
}

void wideSearchBothWays(const MatchPlanes& m, const int* pointX, const int* pointY, int n,
                        const PassOutputs& fwd, const PassOutputs& bwd, int radius) {
  const WidePlan plan = widePlan(radius, m.width, m.height);
  if (plan.factor == 1) {
    exhaustivePass(m, true, pointX, pointY, n, fwd, radius);
    exhaustivePass(m, false, fwd.matchX, fwd.matchY, n, bwd, radius);
    return;
  }
  Buffers buffers;
  const CoarseLevel level(m, plan, buffers);
  const PassOutputs near = passOutputs(buffers, n);
  const std::vector<int> hostX = download(pointX, n), hostY = download(pointY, n);
  widePass(m, level, true, hostX, hostY, fwd);
  exhaustivePass(m, true, pointX, pointY, n, near, kSearchRadius);
  keepBetter(fwd, near, n);
  const std::vector<int> fwdX = download(fwd.matchX, n), fwdY = download(fwd.matchY, n);
  widePass(m, level, false, fwdX, fwdY, bwd);
  clear(near, n);
  exhaustivePass(m, false, fwd.matchX, fwd.matchY, n, near, kSearchRadius);
  keepBetter(bwd, near, n);
}

}  // namespace trl::matching
