// The plain block forms of the two searches, the consistency check, and the launch entries.
#include "matching/HOGMatch_search.h"

#include <cstdint>

using namespace trl::device;

namespace trl::matching {
namespace {

using Key = std::uint64_t;

// Row-major scan position of a candidate (y outer, x inner): the smaller key came first.
TRELL_HD Key scanKey(int x, int y) {
  return (Key(std::uint32_t(y)) << 32) | Key(std::uint32_t(x));
}

// distance[0] = min over distance[0 .. 255]: a tree with strides 128 .. 2, each step a phase,
// then thread 0 folds in distance[1].
TRELL_HD void blockMinimum(const BlockContext& block, float* distance) {
  for (int stride = kSearchThreads / 2; stride >= 2; stride /= 2)
    block.forEachThread([&](dim3 t) {
      if (int(t.x) < stride) distance[t.x] = minKeep(distance[t.x], distance[t.x + stride]);
    });
  block.forEachThread([&](dim3 t) {
    if (t.x == 0) distance[0] = minKeep(distance[0], distance[1]);
  });
}

// No thread: a contender slot of a thread without the smallest distance.
constexpr int kNoThread = kSearchThreads;

// Of two contending threads i and j (or kNoThread), the one whose candidate came first in scan
// order, the lower index on the same candidate.
TRELL_HD int earlierCandidate(int i, int j, const int* bestX, const int* bestY) {
  if (j == kNoThread) return i;
  if (i == kNoThread) return j;
  const Key ki = scanKey(bestX[i], bestY[i]), kj = scanKey(bestX[j], bestY[j]);
  if (ki != kj) return ki < kj ? i : j;
  return i < j ? i : j;
}

bool searchLaunchShape(const LaunchConfig& c) {
  return c.block.x == unsigned(kSearchThreads) && c.block.y == 1 && c.block.z == 1 &&
         c.sharedBytes >= size_t(kSearchSharedBytes);
}

}  // namespace

TRELL_HD void hogMatchBlock(const BlockContext& block, const SearchArgs& s) {
  const int p = int(block.blockIdx.x);
  float* distance = block.shared<float>();
  // Shared state of the block, and what each thread carries across the barriers (other
  // threads read it).
  TRELL_BLOCK_SHARED(int ax);
  TRELL_BLOCK_SHARED(int ay);
  TRELL_BLOCK_SHARED(int corner);
  TRELL_BLOCK_SHARED(float myhog[kDescriptorSize]);
  TRELL_BLOCK_SHARED(float sh_dist);
  TRELL_BLOCK_SHARED(float best[kSearchThreads]);
  TRELL_BLOCK_SHARED(float second[kSearchThreads]);
  TRELL_BLOCK_SHARED(int bestX[kSearchThreads]);
  TRELL_BLOCK_SHARED(int bestY[kSearchThreads]);
  TRELL_BLOCK_SHARED(int contender[kSearchThreads]);

  block.forEachThread([&](dim3 t) {
    if (t.x != 0) return;
    ax = s.pointX[p];
    ay = s.pointY[p];
    corner = truncateToInt(s.conf[ay * s.pitch + ax]);
  });
  if (s.useConf != 0 && double(corner) < double(s.meanConf) * 0.125) return;
  // A coordinate of 0 marks the absence of a point.
  if (ax == 0 || ay == 0) return;

  const int plane = s.pitch * s.height;
  const int a = ay * s.pitch + ax;
  block.forEachThread([&](dim3 t) {
    distance[t.x] = kNoMatchDistance;
    if (int(t.x) < kDescriptorBins)
      for (int k = 0; k < kDescriptorCells; ++k)
        myhog[k * kDescriptorBins + t.x] =
            s.hog1[a + descriptorOffset(k, int(t.x), s.pitch, plane)];
  });

  const SearchWindow w = searchWindowOf(s, p, ax, ay);
  block.forEachThread([&](dim3 t) {
    float b = kNoMatchDistance, sec = kNoMatchDistance;
    int bx = 0, by = 0;
    for (int y = w.ymin; y <= w.ymax; ++y)
      for (int x = w.xmin + int(t.x); x <= w.xmax; x += kSearchThreads) {
        const int c = y * s.pitch + x;
        const float d = candidateRejected(s, a, c)
                            ? kNoMatchDistance
                            : descriptorDistance(myhog, s.hog2, c, s.pitch, plane);
        // Strictly smaller replaces: the thread keeps its earliest smallest candidate.
        if (b > d) {
          sec = b;
          b = d;
          bx = x;
          by = y;
        } else {
          sec = minKeep(sec, d);
        }
      }
    best[t.x] = b;
    second[t.x] = sec;
    bestX[t.x] = bx;
    bestY[t.x] = by;
  });

  block.forEachThread([&](dim3 t) { distance[t.x] = best[t.x]; });
  blockMinimum(block, distance);
  block.forEachThread([&](dim3 t) {
    if (t.x != 0) return;
    s.bestDist[p] = distance[0];
    sh_dist = distance[0];
  });

  // Among the threads holding the smallest distance, the winner is the one whose candidate
  // came first in row-major scan order of the window, the lower thread index on equal
  // candidates (threads that found nothing all hold (0, 0)). A block reduction, as on a GPU:
  // each step reads only entries that no thread writes in the same step.
  block.forEachThread(
      [&](dim3 t) { contender[t.x] = best[t.x] == sh_dist ? int(t.x) : kNoThread; });
  for (int stride = kSearchThreads / 2; stride >= 1; stride /= 2)
    block.forEachThread([&](dim3 t) {
      if (int(t.x) < stride)
        contender[t.x] = earlierCandidate(contender[t.x], contender[t.x + stride], bestX, bestY);
    });
  block.forEachThread([&](dim3 t) {
    const int winner = contender[0];
    if (int(t.x) == winner) {
      s.matchX[p] = bestX[t.x];
      s.matchY[p] = bestY[t.x];
    }
    distance[t.x] = int(t.x) == winner ? second[t.x] : best[t.x];
  });
  blockMinimum(block, distance);
  block.forEachThread([&](dim3 t) {
    if (t.x == 0) s.secondDist[p] = distance[0];
  });
}

void hogMatchPlain(const SearchArgs& s, int points) {
  if (points <= 0) return;
  cudaConfigureCall(dim3(unsigned(points)), dim3(kSearchThreads), kSearchSharedBytes);
  launchBlocks([=] TRELL_HD(BlockContext & block) { hogMatchBlock(block, s); });
}

namespace {

TRELL_HD void hogMatchNewBlock(const BlockContext& block, const SearchArgs& s) {
  const int p = int(block.blockIdx.x);
  float* distance = block.shared<float>();
  TRELL_BLOCK_SHARED(int ax);
  TRELL_BLOCK_SHARED(int ay);
  TRELL_BLOCK_SHARED(float confidence);
  TRELL_BLOCK_SHARED(int bestIndex);
  TRELL_BLOCK_SHARED(float second[kSearchThreads]);
  TRELL_BLOCK_SHARED(int bestX[kSearchThreads]);
  TRELL_BLOCK_SHARED(int bestY[kSearchThreads]);

  block.forEachThread([&](dim3 t) {
    if (t.x != 0) return;
    ax = s.pointX[p];
    ay = s.pointY[p];
    confidence = s.conf[ay * s.pitch + ax];
  });
  if (s.useConf != 0 && double(confidence) < double(s.meanConf) * 0.125) return;
  if (ax == 0 || ay == 0) return;

  const int plane = s.pitch * s.height;
  const int a = ay * s.pitch + ax;
  const float* pointHog = s.hog1 + a;
  const SearchWindow w = searchWindowOf(s, p, ax, ay);
  block.forEachThread([&](dim3 t) {
    float b = kNoMatchDistance, sec = kNoMatchDistance;
    int bx = 0, by = 0;
    const int x = w.xmin + int(t.x);
    if (x <= w.xmax)
      for (int y = w.ymin; y <= w.ymax; ++y) {
        const int c = y * s.pitch + x;
        if (candidateRejected(s, a, c)) continue;
        float d = 0.0f;
        for (int bin = 0; bin < kDescriptorBins; ++bin)
          for (int k = 0; k < kDescriptorCells; ++k) {
            const int o = descriptorOffset(k, bin, s.pitch, plane);
            const float diff = pointHog[o] - s.hog2[c + o];
            d = std::fma(diff, diff, d);
          }
        if (d < b) {
          sec = b;
          b = d;
          bx = x;
          by = y;
        } else {
          sec = minKeep(sec, d);
        }
      }
    second[t.x] = sec;
    bestX[t.x] = bx;
    bestY[t.x] = by;
    distance[t.x] = b;
  });

  // Serial minimum in thread order: the lowest index wins ties.
  block.forEachThread([&](dim3 t) {
    if (t.x != 0) return;
    float m = distance[0];
    bestIndex = 0;
    for (int i = 1; i < kSearchThreads; ++i)
      if (distance[i] < m) {
        m = distance[i];
        bestIndex = i;
      }
    s.bestDist[p] = m;
  });
  block.forEachThread([&](dim3 t) {
    if (int(t.x) != bestIndex) return;
    s.matchX[p] = bestX[t.x];
    s.matchY[p] = bestY[t.x];
    distance[t.x] = second[t.x];
  });
  block.forEachThread([&](dim3 t) {
    if (t.x != 0) return;
    float m = distance[0];
    for (int i = 1; i < kSearchThreads; ++i)
      if (distance[i] < m) m = distance[i];
    s.secondDist[p] = m;
  });
}

SearchArgs searchArgs(float* img1, float* img2, float* hog1, float* hog2, float* conf, int useConf,
                      float* energy1, float* energy2, float meanConf, int* matchX, int* matchY,
                      float* bestDist, float* secondDist, int* pointX, int* pointY, int height,
                      int width, int pitch) {
  return SearchArgs{img1,       img2,    hog1,     hog2,   conf,   useConf,
                    energy1,    energy2, meanConf, matchX, matchY, bestDist,
                    secondDist, pointX,  pointY,   height, width,  pitch};
}

}  // namespace
}  // namespace trl::matching

using namespace trl::matching;

// The kernel needs exactly 256 threads and 1024 bytes of shared memory per block (its
// reductions read all 256 entries); any other shape is refused like an invalid configuration
// instead of reading past the block. Blocks beyond the first row of the grid repeat the
// points of the first row, so the points are the grid's x extent.
void HOGMatch_kernel(float* img1, float* img2, float* hog1, float* hog2, float* conf, int useConf,
                     float* energy1, float* energy2, float meanConf, int* matchX, int* matchY,
                     float* bestDist, float* secondDist, int* pointX, int* pointY, int height,
                     int width, int pitch) {
  LaunchConfig c;
  if (!takeLaunchConfig(c)) return;
  if (!searchLaunchShape(c)) {
    recordError(cudaErrorInvalidConfiguration);
    return;
  }
  hogMatchFast(searchArgs(img1, img2, hog1, hog2, conf, useConf, energy1, energy2, meanConf, matchX,
                          matchY, bestDist, secondDist, pointX, pointY, height, width, pitch),
               int(c.grid.x));
}

void HOGMatch_kernel_new(float* img1, float* img2, float* hog1, float* hog2, float* conf,
                         int useConf, float* energy1, float* energy2, float meanConf, int* matchX,
                         int* matchY, float* bestDist, float* secondDist, int* pointX, int* pointY,
                         int height, int width, int pitch) {
  LaunchConfig c;
  if (!takeLaunchConfig(c)) return;
  if (!searchLaunchShape(c)) {
    recordError(cudaErrorInvalidConfiguration);
    return;
  }
  const SearchArgs s =
      searchArgs(img1, img2, hog1, hog2, conf, useConf, energy1, energy2, meanConf, matchX, matchY,
                 bestDist, secondDist, pointX, pointY, height, width, pitch);
  cudaConfigureCall(c.grid, c.block, c.sharedBytes);
  launchBlocks([=] TRELL_HD(BlockContext & block) { hogMatchNewBlock(block, s); });
}

void consistencyCheck_kernel(int* pointX, int* pointY, int* fwdX, int* fwdY, int* bwdX, int* bwdY,
                             float* bestDist, float* secondDist, int count, float* matchWeight,
                             float* matchU, float* matchV, int /*height*/, int /*width*/,
                             int pitch) {
  const ConsistencyArgs args{pointX,     pointY, fwdX,        fwdY,   bwdX,   bwdY, bestDist,
                             secondDist, count,  matchWeight, matchU, matchV, pitch};
  launchThreads([=] TRELL_HD(const ThreadIndex& t) {
    consistencyCheckPoint(int(t.blockIdx.x * t.blockDim.x + t.threadIdx.x), args);
  });
}
