// The exhaustive descriptor search and the forward-backward consistency check: for each grid
// point, the best and second-best descriptor distance in a window of +-80 pixels of the other
// image, and the match field entries of the points whose backward search returns.
#pragma once

#include <climits>
#include <cmath>
#include <cstdlib>

#include "device/device.h"

// One block of 256 threads per point p = blockIdx.x with 1024 bytes of dynamic shared memory.
// Searches the window around (pointX[p], pointY[p]) in the second image for the candidate of
// smallest descriptor distance and writes matchX/matchY[p], bestDist[p] and secondDist[p];
// skipped points (low confidence when useConf != 0, or a coordinate of 0) write nothing.
void HOGMatch_kernel(float* img1, float* img2, float* hog1, float* hog2, float* conf, int useConf,
                     float* energy1, float* energy2, float meanConf, int* matchX, int* matchY,
                     float* bestDist, float* secondDist, int* pointX, int* pointY, int height,
                     int width, int pitch);

// The single-column variant of the search (same parameters, same launch shape): every thread
// examines one column of the window, the point's descriptor is read from hog1 directly, the
// confidence test uses the untruncated confidence and ties go to the lowest thread index.
void HOGMatch_kernel_new(float* img1, float* img2, float* hog1, float* hog2, float* conf,
                         int useConf, float* energy1, float* energy2, float meanConf, int* matchX,
                         int* matchY, float* bestDist, float* secondDist, int* pointX, int* pointY,
                         int height, int width, int pitch);

// One thread per point i < count (blocks of 128): accepts the forward match of a point when the
// backward match lies within one pixel of it on both axes, and writes its displacement and its
// distinctiveness weight at the point's pixel of the match field.
void consistencyCheck_kernel(int* pointX, int* pointY, int* fwdX, int* fwdY, int* bwdX, int* bwdY,
                             float* bestDist, float* secondDist, int count, float* matchWeight,
                             float* matchU, float* matchV, int height, int width, int pitch);

namespace trl::matching {

inline constexpr int kSearchRadius = 80;  // window half-width around the point
inline constexpr int kSearchBorder = 12;  // candidates keep this far from the image border
inline constexpr int kCellStep = 4;       // distance between neighbouring descriptor cells
inline constexpr int kDescriptorBins = 15;
inline constexpr int kDescriptorCells = 9;  // 3 x 3
inline constexpr int kDescriptorSize = kDescriptorBins * kDescriptorCells;
inline constexpr int kSearchThreads = 256;
inline constexpr int kSearchSharedBytes = kSearchThreads * int(sizeof(float));
inline constexpr float kNoMatchDistance = 1.0e9f;  // a rejected or absent candidate

// The arguments of one search pass, in the kernels' parameter order.
struct SearchArgs {
  const float* img1;
  const float* img2;
  const float* hog1;
  const float* hog2;
  const float* conf;
  int useConf;
  const float* energy1;
  const float* energy2;
  float meanConf;
  int* matchX;
  int* matchY;
  float* bestDist;
  float* secondDist;
  const int* pointX;
  const int* pointY;
  int height, width, pitch;
  // The window: +-radius pixels around (centreX[p], centreY[p]), or around the point itself
  // when there are no centres. The kernels' defaults are the method's +-80 around the point;
  // the wide search uses other radii (at most kSearchRadius) and centres.
  int radius = kSearchRadius;
  const int* centreX = nullptr;
  const int* centreY = nullptr;
  // Candidates keep this far from the image border (at least 4, where the descriptor's outer
  // cells stay inside the image).
  int border = kSearchBorder;
};

// The inclusive window of candidates around (cx, cy): +-radius pixels clipped to
// [border, width - border - 1] x [border, height - border - 1]; empty when min > max.
struct SearchWindow {
  int xmin, xmax, ymin, ymax;
};
TRELL_HD inline SearchWindow searchWindow(int cx, int cy, int width, int height,
                                          int radius = kSearchRadius, int border = kSearchBorder) {
  const int last = border + 1;
  return {cx - radius > border ? cx - radius : border,
          cx + radius < width - last ? cx + radius : width - last,
          cy - radius > border ? cy - radius : border,
          cy + radius < height - last ? cy + radius : height - last};
}

// The window of point p of a search pass with point (ax, ay).
TRELL_HD inline SearchWindow searchWindowOf(const SearchArgs& s, int p, int ax, int ay) {
  if (s.centreX == nullptr) return searchWindow(ax, ay, s.width, s.height, s.radius, s.border);
  return searchWindow(s.centreX[p], s.centreY[p], s.width, s.height, s.radius, s.border);
}

// Float to int truncated toward zero as a GPU converts: saturating at the int range, NaN to 0
// (a plain C++ conversion of such values is undefined).
TRELL_HD inline int truncateToInt(float v) {
  if (!(v == v)) return 0;
  if (v >= 2147483648.0f) return INT_MAX;
  if (v <= -2147483648.0f) return INT_MIN;
  return int(v);
}

// The smaller of a and b, keeping a when b is not smaller (so a NaN b leaves a).
TRELL_HD inline float minKeep(float a, float b) {
  return b < a ? b : a;
}

// Offset of element (cell k, bin b) of a descriptor from its centre pixel, in a field of
// planes at stride plane and rows of pitch floats; cells run row-major from (-4, -4).
TRELL_HD inline int descriptorOffset(int k, int b, int pitch, int plane) {
  const int i = k % 3 - 1, j = k / 3 - 1;
  return b * plane + kCellStep * j * pitch + kCellStep * i;
}

// Whether candidate c of the second image is rejected for the point at a of the first: the
// energies differ by more than a factor of two (compared in double), or the colours differ by
// a squared distance above 300 (three planes, in float).
TRELL_HD inline bool candidateRejected(const SearchArgs& s, int a, int c) {
  const double e1 = s.energy1[a], e2 = s.energy2[c];
  if (e2 > 2.0 * e1 || e1 > 2.0 * e2) return true;
  const int plane = s.pitch * s.height;
  float colour = 0.0f;
  for (int k = 0; k < 3; ++k) {
    const float d = s.img1[a + k * plane] - s.img2[c + k * plane];
    colour = colour + d * d;
  }
  return colour > 300.0f;
}

// Squared distance between the point's descriptor (cell-major: k * 15 + b) and the candidate
// descriptor centred at c of hog2: bins outer, cells inner, one fused multiply-add per term,
// accumulated in float from 0. The order is part of the result.
TRELL_HD inline float descriptorDistance(const float* myhog, const float* hog2, int c, int pitch,
                                         int plane) {
  float d = 0.0f;
  for (int b = 0; b < kDescriptorBins; ++b)
    for (int k = 0; k < kDescriptorCells; ++k) {
      const float diff =
          myhog[k * kDescriptorBins + b] - hog2[c + descriptorOffset(k, b, pitch, plane)];
      d = std::fma(diff, diff, d);
    }
  return d;
}

// The block of HOGMatch_kernel, written in phases of its 256 threads (the plain form every
// other path is tested against).
TRELL_HD void hogMatchBlock(const trl::device::BlockContext& block, const SearchArgs& s);

// Both executions of HOGMatch_kernel over the points p = 0 .. points - 1: the plain blocks,
// and the CPU path that evaluates eight neighbouring candidates at once. They give the same
// bits for every output.
void hogMatchPlain(const SearchArgs& s, int points);
void hogMatchFast(const SearchArgs& s, int points);

// Per-thread work of consistencyCheck_kernel for point i.
struct ConsistencyArgs {
  const int* pointX;
  const int* pointY;
  const int* fwdX;
  const int* fwdY;
  const int* bwdX;
  const int* bwdY;
  const float* bestDist;
  const float* secondDist;
  int count;
  float* matchWeight;
  float* matchU;
  float* matchV;
  int pitch;
};

// The distinctiveness weight of a match with best distance d1 and runner-up d2: 1 without a
// valid runner-up, 0 without a match, else (d2 - d1) / (d1 + 1e-6) with the difference in
// float and the quotient in double.
TRELL_HD inline float matchWeightOf(float d1, float d2) {
  if (d2 > 1.0e8) return d1 > 1.0e8 ? 0.0f : 1.0f;
  return float(double(d2 - d1) / (d1 + 1e-6));
}

TRELL_HD inline void consistencyCheckPoint(int i, const ConsistencyArgs& a) {
  if (i >= a.count) return;
  const int x0 = a.pointX[i], y0 = a.pointY[i];
  if (std::abs(x0 - a.bwdX[i]) > 1 || std::abs(y0 - a.bwdY[i]) > 1) return;
  const int q = y0 * a.pitch + x0;
  a.matchWeight[q] = matchWeightOf(a.bestDist[i], a.secondDist[i]);
  a.matchU[q] = float(a.fwdX[i] - x0);
  a.matchV[q] = float(a.fwdY[i] - y0);
}

}  // namespace trl::matching
