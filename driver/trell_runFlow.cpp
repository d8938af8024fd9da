// The CPU reference flow driver and its host re-verification of the device matches.
#include "driver/trell_runFlow.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "device/parallel.h"
#include "driver/trell.h"
#include "driver/trell_hostdescriptors.h"
#include "driver/trell_smooth.h"
#include "flow/COpticFlowPart_solver.h"
#include "gpu/OpticalFlowGPU_conventions.h"
#include "matching/HOGMatch_driver.h"

namespace {

constexpr int kBins = 15;
constexpr int kCells = 9;
constexpr int kDescriptor = kBins * kCells;
constexpr int kCellStep = 4;
constexpr int kRadius = 80;
constexpr int kGridStart = 12;      // first grid point and the forward window's margin
constexpr int kBackwardMargin = 4;  // the backward window's margin
constexpr int kReportLines = 10;
constexpr float kSentinel = 1.0e9f;
constexpr float kColourLimit = 300.0f;
constexpr float kRelaxation = 1.85f;
constexpr int kLanes = 8;

// Cell k of a descriptor lies at (4 * cellX[k], 4 * cellY[k]) from its point.
constexpr int kCellX[kCells] = {-1, 0, 1, -1, 0, 1, -1, 0, 1};
constexpr int kCellY[kCells] = {-1, -1, -1, 0, 0, 0, 1, 1, 1};

// What the re-verification found at one grid point.
struct PointCheck {
  bool searched = false;  // passed the confidence test and found a forward candidate
  trl::driver::SearchResult forward;
  int backX = 0, backY = 0;
};

// Rejection by energy ratio and colour difference, in float.
inline bool rejected(float sourceEnergy, const float colour[3], const trl::driver::SearchField& t,
                     int c, int n) {
  const float e = t.energy[c];
  if (e > 2.0f * sourceEnergy || sourceEnergy > 2.0f * e) return true;
  float s = 0.0f;
  for (int k = 0; k < 3; ++k) {
    const float d = colour[k] - t.image[c + k * n];
    s += d * d;
  }
  return s > kColourLimit;
}

// Float sum of the squared differences in descriptor order; `cell[k]` points at the candidate's
// cell k in bin plane 0.
inline float distance(const float* descriptor, const float* const* cell, int n) {
  float d = 0.0f;
  for (int k = 0; k < kCells; ++k) {
    for (int b = 0; b < kBins; ++b) {
      const float diff = descriptor[k * kBins + b] - cell[k][b * n];
      d += diff * diff;
    }
  }
  return d;
}

// Eight floats as one value: the compiler keeps them in one vector register, and every
// operation acts lane by lane without reordering anything within a lane.
typedef float Float8 __attribute__((vector_size(32)));

inline Float8 load8(const float* p) {
  Float8 v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

typedef int Int8 __attribute__((vector_size(32)));

inline Float8 broadcast8(float v) {
  return Float8{v, v, v, v, v, v, v, v};
}

// Distances of kBatch groups of eight consecutive candidates; term t (cell k, bin b) of group
// g's first candidate is base[g][termOffset[t]]. Each lane sums in the order of `distance`, so it
// gives its bits; the groups are independent sums, which keeps the adders busy.
constexpr int kBatch = 8;
inline void groupDistances(const float* descriptor, const int* termOffset, const float* const* base,
                           float* const* out) {
  Float8 acc[kBatch] = {};
  for (int t = 0; t < kDescriptor; ++t) {
    const Float8 q = broadcast8(descriptor[t]);
    const int offset = termOffset[t];
    for (int g = 0; g < kBatch; ++g) {
      const Float8 diff = q - load8(base[g] + offset);
      acc[g] += diff * diff;
    }
  }
  for (int g = 0; g < kBatch; ++g) std::memcpy(out[g], &acc[g], sizeof(acc[g]));
}

// Scratch of the eight-candidate search, one per thread.
struct SearchScratch {
  std::vector<unsigned char> keep;
  std::vector<float> distance;
  std::vector<const float*> groupHog;
  std::vector<float*> groupOut;
};

inline void consider(trl::driver::SearchResult& r, float d, int x, int y) {
  if (r.best > d) {
    r.second = r.best;
    r.secondX = r.bestX;
    r.secondY = r.bestY;
    r.best = d;
    r.bestX = x;
    r.bestY = y;
  } else if (r.second > d) {
    r.second = d;
    r.secondX = x;
    r.secondY = y;
  }
}

}  // namespace

namespace trl::driver {

std::vector<float> descriptorEnergy(const CTensor<float>& hog) {
  const int n = hog.planeSize();
  std::vector<float> energy(n, 0.0f);
  for (int b = 0; b < hog.zSize(); ++b) {
    const float* plane = hog.plane(b);
    for (int i = 0; i < n; ++i) energy[i] += plane[i];
  }
  return energy;
}

void pointDescriptor(const float* hog, int width, int height, int x, int y,
                     float descriptor[kDescriptor]) {
  const int n = width * height;
  for (int k = 0; k < kCells; ++k) {
    const int c = (y + kCellStep * kCellY[k]) * width + x + kCellStep * kCellX[k];
    for (int b = 0; b < kBins; ++b) descriptor[k * kBins + b] = hog[b * n + c];
  }
}

SearchResult searchWindow(const SearchField& source, const SearchField& target, int width,
                          int height, int x, int y, int xmin, int xmax, int ymin, int ymax,
                          bool vectorised) {
  const int n = width * height;
  const int a = y * width + x;
  float descriptor[kDescriptor];
  pointDescriptor(source.hog, width, height, x, y, descriptor);
  const float sourceEnergy = source.energy[a];
  const float colour[3] = {source.image[a], source.image[a + n], source.image[a + 2 * n]};

  SearchResult r;
  const float* cell[kCells];
  if (!vectorised) {
    for (int cy = ymin; cy <= ymax; ++cy) {
      for (int cx = xmin; cx <= xmax; ++cx) {
        if (rejected(sourceEnergy, colour, target, cy * width + cx, n)) continue;
        for (int k = 0; k < kCells; ++k)
          cell[k] = target.hog + (cy + kCellStep * kCellY[k]) * width + cx + kCellStep * kCellX[k];
        consider(r, distance(descriptor, cell, n), cx, cy);
      }
    }
    return r;
  }

  // Screen the whole window eight candidates at a time, compute the distances of every
  // group of eight with a survivor in batches of eight groups (a row's last group is shifted
  // left to end at the window's edge, so no read passes the cells of the window), then take
  // the survivors in scan order.
  const int rows = ymax - ymin + 1, columns = xmax - xmin + 1;
  if (rows <= 0 || columns <= 0) return r;
  const int stride = (columns + kLanes - 1) / kLanes * kLanes;
  int cellOffset[kCells];
  for (int k = 0; k < kCells; ++k) cellOffset[k] = kCellStep * (kCellY[k] * width + kCellX[k]);
  thread_local SearchScratch scratch;
  scratch.keep.assign(size_t(rows) * stride, 0);
  scratch.distance.resize(size_t(rows) * stride);
  scratch.groupHog.clear();
  scratch.groupOut.clear();

  const Float8 energy8 = broadcast8(sourceEnergy), twiceEnergy8 = broadcast8(2.0f * sourceEnergy);
  const Float8 two8 = broadcast8(2.0f), limit8 = broadcast8(kColourLimit);
  const Float8 colour8[3] = {broadcast8(colour[0]), broadcast8(colour[1]), broadcast8(colour[2])};
  for (int ry = 0; ry < rows; ++ry) {
    const int row = (ymin + ry) * width + xmin;
    unsigned char* keep = scratch.keep.data() + size_t(ry) * stride;
    // The screen reads up to seven samples past the window's row, which stay inside the planes
    // because the window keeps four rows off the last one.
    for (int i = 0; i < columns; i += kLanes) {
      const Float8 e = load8(target.energy + row + i);
      const Float8 d0 = colour8[0] - load8(target.image + row + i);
      const Float8 d1 = colour8[1] - load8(target.image + n + row + i);
      const Float8 d2 = colour8[2] - load8(target.image + 2 * n + row + i);
      const Float8 sum = d0 * d0 + d1 * d1 + d2 * d2;
      const Int8 out = (e > twiceEnergy8) | (energy8 > two8 * e) | (sum > limit8);
      const int lanes = std::min(kLanes, columns - i);
      bool survivor = false;
      for (int l = 0; l < lanes; ++l) {
        keep[i + l] = out[l] == 0;
        survivor |= out[l] == 0;
      }
      if (!survivor) continue;
      float* distance = scratch.distance.data() + size_t(ry) * stride;
      if (columns < kLanes) {
        for (int l = 0; l < columns; ++l) {
          if (!keep[l]) continue;
          for (int k = 0; k < kCells; ++k) cell[k] = target.hog + row + l + cellOffset[k];
          distance[l] = ::distance(descriptor, cell, n);
        }
        continue;
      }
      const int start = std::min(i, columns - kLanes);
      scratch.groupHog.push_back(target.hog + row + start);
      scratch.groupOut.push_back(distance + start);
    }
  }

  const int groups = int(scratch.groupHog.size());
  if (groups > 0) {
    int termOffset[kDescriptor];
    for (int k = 0; k < kCells; ++k)
      for (int b = 0; b < kBins; ++b) termOffset[k * kBins + b] = cellOffset[k] + b * n;
    // A last, partial batch repeats its final group, which writes the same values twice.
    while (scratch.groupHog.size() % kBatch != 0) {
      scratch.groupHog.push_back(scratch.groupHog.back());
      scratch.groupOut.push_back(scratch.groupOut.back());
    }
    for (size_t g = 0; g < scratch.groupHog.size(); g += kBatch)
      groupDistances(descriptor, termOffset, &scratch.groupHog[g], &scratch.groupOut[g]);
  }

  // A candidate at or above the current runner-up changes nothing, and the runner-up only
  // falls: eight columns whose smallest surviving distance is not below it are passed over.
  for (int ry = 0; ry < rows; ++ry) {
    const unsigned char* keep = scratch.keep.data() + size_t(ry) * stride;
    const float* distance = scratch.distance.data() + size_t(ry) * stride;
    for (int i = 0; i < columns; i += kLanes) {
      const int lanes = std::min(kLanes, columns - i);
      float smallest = kSentinel;
      for (int l = 0; l < lanes; ++l)
        smallest = keep[i + l] && distance[i + l] < smallest ? distance[i + l] : smallest;
      if (!(smallest < r.second)) continue;
      for (int l = 0; l < lanes; ++l)
        if (keep[i + l]) consider(r, distance[i + l], xmin + i + l, ymin + ry);
    }
  }
  return r;
}

void verifyMatches(const SearchField& first, const SearchField& second, const CMatrix<float>& conf,
                   float meanConf, const CTensor<float>& matchU, const CTensor<float>& matchV,
                   const CTensor<float>& matchWeight) {
  const int width = conf.xSize(), height = conf.ySize();
  std::vector<int> pointX, pointY;
  for (int y = kGridStart; y < height - kGridStart; y += kCellStep)
    for (int x = kGridStart; x < width - kGridStart; x += kCellStep) {
      pointX.push_back(x);
      pointY.push_back(y);
    }
  const int count = int(pointX.size());
  std::vector<PointCheck> checks(count);

  // Each point's searches are independent; the lines are printed afterwards in grid order.
  trl::device::parallelFor(long(count), 1, [&](long pIndex) {
    const int p = int(pIndex);
    const int x = pointX[p], y = pointY[p];
    if (0.125 * double(meanConf) > double(conf(x, y))) return;
    PointCheck& c = checks[p];
    c.forward = searchWindow(first, second, width, height, x, y, std::max(kGridStart, x - kRadius),
                             std::min(x + kRadius, width - kGridStart - 1),
                             std::max(kGridStart, y - kRadius),
                             std::min(y + kRadius, height - kGridStart - 1));
    // No candidate: nothing to search back from (the best position (0, 0) is no pixel of the
    // window, and its descriptor would reach outside the image).
    if (c.forward.best == kSentinel && c.forward.bestX == 0 && c.forward.bestY == 0) return;
    c.searched = true;
    const int bx = c.forward.bestX, by = c.forward.bestY;
    const SearchResult back =
        searchWindow(second, first, width, height, bx, by, std::max(kBackwardMargin, bx - kRadius),
                     std::min(bx + kRadius, width - kBackwardMargin - 1),
                     std::max(kBackwardMargin, by - kRadius),
                     std::min(by + kRadius, height - kBackwardMargin - 1));
    c.backX = back.bestX;
    c.backY = back.bestY;
  });

  int reported = 0;
  for (int p = 0; p < count; ++p) {
    const PointCheck& c = checks[p];
    if (!c.searched) continue;
    const int x = pointX[p], y = pointY[p];
    const SearchResult& f = c.forward;
    if (reported < kReportLines) {
      std::printf("%d : %d %d -> %d %d %f %f \n", reported, x, y, f.bestX, f.bestY, f.best,
                  f.second);
      ++reported;
    }
    if (std::abs(c.backX - x) > 1 || std::abs(c.backY - y) > 1) continue;
    const float u = matchU(x, y, 0), v = matchV(x, y, 0), weight = matchWeight(x, y, 0);
    if (u != float(f.bestX - x))
      std::printf("Error U %d %d : %d %d %d %d %f %d %d\n", x, y, f.bestX, x, c.backX, f.bestX - x,
                  u, f.secondX, f.secondY);
    if (v != float(f.bestY - y))
      std::printf("Error V %d %d : %d %d %d %f\n", x, y, f.bestY, y, f.bestY - y, v);
    const double w = double(f.second - f.best) / (double(f.best) + 1e-6);
    // After the dash: the pixel indices y * width + x of the best and the runner-up.
    if (std::fabs(double(weight) - w) > 0.001)
      std::printf("Error C %d %d : %f %f %f %f - %f %f \n", x, y, weight, w, f.best, f.second,
                  double(f.bestY) * width + f.bestX, double(f.secondY) * width + f.secondX);
  }
}

}  // namespace trl::driver

void runFlow(CTensor<float>& image1, CTensor<float>& image2, CTensor<float>& flow, float sigma,
             float alpha, float beta, float gamma, float eta, int outerIterations,
             int innerIterations) {
  trl::validateFlowInput("runFlow", image1, image2, sigma, alpha, beta, gamma, eta, outerIterations,
                         innerIterations);
  const int width = image1.xSize(), height = image1.ySize(), n = width * height;

  CTensor<float> matchU(width, height, 1, 0.0f), matchV(width, height, 1, 0.0f),
      matchWeight(width, height, 1, 0.0f);

  // Always smoothed; the filter leaves the images as they are for sigma <= 0.
  stamp(start_filter);
  trl::smoothPair(image1, image2, sigma);
  stamp(finish_filter);
  addElapsed(timer_filter, start_filter, finish_filter);

  CTensor<float> hog1, hog2;
  CMatrix<float> conf;
  computeHOG(image1, hog1);
  computeConfidence(image1, image2, conf);
  computeHOG(image2, hog2);

  std::vector<float> energy1 = trl::driver::descriptorEnergy(hog1);
  float confSum = 0.0f;
  for (int i = 0; i < n; ++i) confSum += conf[i];
  const float meanConf = confSum / float(n);
  std::printf("avg = %f \n", meanConf);
  std::vector<float> energy2 = trl::driver::descriptorEnergy(hog2);

  // The fixed diagnostic pixels (108, 108) and (72, 206); smaller images print nothing.
  if (width > 108 && height > 206)
    std::printf("108,108: E1=%f E2=%f E2'=%f \n", energy1[108 * width + 108],
                energy2[108 * width + 108], energy2[206 * width + 72]);

  HOGMatch(image1.data(), image2.data(), hog1.data(), hog2.data(), conf.data(), matchWeight.data(),
           matchU.data(), matchV.data(), width, height);

  const trl::driver::SearchField first{hog1.data(), energy1.data(), image1.data()};
  const trl::driver::SearchField second{hog2.data(), energy2.data(), image2.data()};
  trl::driver::verifyMatches(first, second, conf, meanConf, matchU, matchV, matchWeight);

  stamp(start_total);
  COpticFlow::warpingGeometric(image1, image2, flow, matchU, matchV, matchWeight, nullptr, 0.0f,
                               alpha, beta, gamma, 0.0f, eta, outerIterations, innerIterations,
                               kRelaxation);
  stamp(finish_total);
  addElapsed(timer_total, start_total, finish_total);

  std::printf("z=%d \n", image1.zSize());
  std::printf("Filter time = %f \n", timer_filter);
  std::printf("Var time = %f sec\n", timer_total);
}
