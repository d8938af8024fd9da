// The CPU path of the descriptor search. Tiles of neighbouring points walk their window rows
// together (so each row band of the descriptor planes is cached once for all of them); each
// point screens a row eight candidates at a time (energy ratio, colour), covers the survivors
// with groups of eight neighbouring columns, and computes the distances of eight groups at
// once, lane by lane in the plain block's order of fused multiply-adds, dropping after any bin
// the groups whose every candidate already exceeds the point's second-best distance so far
// (partial distance elimination). Before that, a lower bound from the descriptors' bin-group
// sums (HOGMatch_search_bound.h) drops most candidates after a few of its 27 terms. Every
// point writes only its own outputs, so the result does not depend on the thread count.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "matching/HOGMatch_search.h"

#if !defined(__AVX2__) || !defined(__FMA__)

// Without AVX2 and FMA the plain blocks are the search.
void trl::matching::hogMatchFast(const SearchArgs& s, int points) {
  hogMatchPlain(s, points);
}

#else

#include <immintrin.h>

#include "matching/HOGMatch_search_bound.h"

namespace trl::matching {
namespace {

constexpr int kLanes = 8;
constexpr int kGroupBatch = 8;  // groups of candidates whose distances run together
constexpr int kMaxColumns = 2 * kSearchRadius + 1;
// A group may start at the last column, so the state arrays reach seven columns beyond it.
constexpr int kColumnSlots = (kMaxColumns + kLanes - 1) / kLanes * kLanes + kLanes;
// Survivor bits of one window row, with a spare word for groups that straddle two.
constexpr int kSurvivorWords = (kMaxColumns + 63) / 64 + 1;

// The state the plain block keeps per thread, here per window column (each column of the
// window is one thread's, since the window is never wider than 256).
struct ColumnState {
  alignas(32) float best[kColumnSlots];
  alignas(32) float second[kColumnSlots];
  alignas(32) std::int32_t bestY[kColumnSlots];
};

// Terms summed in order: value[t] against the candidate's field at offset[t].
struct TermList {
  const float* value;
  const int* offset;
};

// The point's descriptor and the candidate offsets in accumulation order (bins outer, cells
// inner).
struct Terms {
  float value[kDescriptorSize];
  int offset[kDescriptorSize];
  TermList list() const { return {value, offset}; }
};

// The point's bin-group sums and their offsets in the sum planes, centre cell first (the
// order in which they bound fastest), and the threshold's M.
struct BoundTerms {
  bool active = false;
  float value[kBoundTerms];
  int offset[kBoundTerms];
  double largestSums = 0.0;
  TermList list() const { return {value, offset}; }
};

struct Group {
  int c;       // index of its first candidate
  int column;  // index of its first column in the window
  int y;
  unsigned mask;  // lanes that survived the screening
};

__m256 laneMask(unsigned bits) {
  const __m256i bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  const __m256i m = _mm256_and_si256(_mm256_set1_epi32(int(bits)), bit);
  return _mm256_castsi256_ps(_mm256_cmpeq_epi32(m, bit));
}

// The point's side of the energy and colour tests, ready for eight candidates at a time.
struct Screen {
  __m256 e1, twoE1, colour[3];
  __m256d e1d, twoE1d;
  // With e1 <= FLT_MAX / 2 the float comparisons give the double ones: 2 * e1 is exact, and
  // 2 * e2 is exact unless it overflows, when e1 > 2 * e2 is false either way.
  bool floatEnergies;
  int plane;

  void set(const SearchArgs& s, int a) {
    plane = s.pitch * s.height;
    const float e = s.energy1[a];
    e1 = _mm256_set1_ps(e);
    twoE1 = _mm256_add_ps(e1, e1);
    e1d = _mm256_set1_pd(double(e));
    twoE1d = _mm256_add_pd(e1d, e1d);
    floatEnergies = e <= std::numeric_limits<float>::max() / 2;
    for (int k = 0; k < 3; ++k) colour[k] = _mm256_set1_ps(s.img1[a + k * plane]);
  }

  unsigned energyRejected(const float* energy2) const {
    const __m256 e2 = _mm256_loadu_ps(energy2);
    if (floatEnergies)
      return unsigned(
          _mm256_movemask_ps(_mm256_or_ps(_mm256_cmp_ps(e2, twoE1, _CMP_GT_OQ),
                                          _mm256_cmp_ps(e1, _mm256_add_ps(e2, e2), _CMP_GT_OQ))));
    const __m256d lo = _mm256_cvtps_pd(_mm256_castps256_ps128(e2));
    const __m256d hi = _mm256_cvtps_pd(_mm256_extractf128_ps(e2, 1));
    const __m256d rejLo = _mm256_or_pd(_mm256_cmp_pd(lo, twoE1d, _CMP_GT_OQ),
                                       _mm256_cmp_pd(e1d, _mm256_add_pd(lo, lo), _CMP_GT_OQ));
    const __m256d rejHi = _mm256_or_pd(_mm256_cmp_pd(hi, twoE1d, _CMP_GT_OQ),
                                       _mm256_cmp_pd(e1d, _mm256_add_pd(hi, hi), _CMP_GT_OQ));
    return unsigned(_mm256_movemask_pd(rejLo)) | (unsigned(_mm256_movemask_pd(rejHi)) << 4);
  }

  // Lanes (of `lanes`) of the candidates at c .. c + 7 that pass both tests of
  // candidateRejected, with its arithmetic: the colour distance summed in float in plane order.
  unsigned pass(const SearchArgs& s, int c, int lanes) const {
    __m256 sum = _mm256_setzero_ps();
    for (int k = 0; k < 3; ++k) {
      const __m256 d = _mm256_sub_ps(colour[k], _mm256_loadu_ps(s.img2 + c + k * plane));
      sum = _mm256_add_ps(sum, _mm256_mul_ps(d, d));
    }
    const unsigned colourRejected =
        unsigned(_mm256_movemask_ps(_mm256_cmp_ps(sum, _mm256_set1_ps(300.0f), _CMP_GT_OQ)));
    return ~(energyRejected(s.energy2 + c) | colourRejected) & (0xFFu >> (kLanes - lanes));
  }
};

// The two smallest distances a point has completed so far, counted with repeats, from the
// no-match distance that every column starts from. The point's best and second-best are the
// two smallest of all its candidates' distances (its position the first of the best in scan
// order, and every new candidate comes later in that order), so a candidate above `second`
// can change none of its results.
struct SmallestTwo {
  float first = kNoMatchDistance, second = kNoMatchDistance;
  void add(float d) {
    if (d < first) {
      second = first;
      first = d;
    } else if (d < second) {
      second = d;
    }
  }
};

// The groups of one batch whose sums are still running, in their first `count` entries:
// each group's running sums, its field pointer at its first candidate, the lanes it does not
// use, and its place in the batch; and the bound above which a lane's sum is dropped.
struct LiveGroups {
  __m256 acc[kGroupBatch];
  const float* base[kGroupBatch];
  unsigned unused[kGroupBatch];
  int slot[kGroupBatch];
  __m256 bound;
};

// How a list of terms is summed: `steps` steps of kStepTerms terms, the bound checked after
// the steps whose bits `checks` sets.
struct StepPlan {
  int steps;
  unsigned checks;
};

template <int kStepTerms>
void sumSteps(int count, int step, const StepPlan& plan, const TermList& terms, LiveGroups& live,
              __m256* out);

// Sums steps [step, plan.steps) of N live groups: d = fma(diff, diff, d) over the terms in
// order, per lane, and hands each group's sums to out[slot]. A sum of squares rounded at every
// step never decreases, so a group whose used lanes all exceed the bound after some step can
// change nothing: it leaves with +inf in every lane (which no update keeps), and the others go
// on with fewer accumulators. The sums of the groups that complete are those of the plain
// order of the terms.
template <int N, int kStepTerms>
void sumLiveSteps(int step, const StepPlan& plan, const TermList& terms, LiveGroups& live,
                  __m256* out) {
  __m256 acc[N];
  const float* base[N];
  for (int g = 0; g < N; ++g) {
    acc[g] = live.acc[g];
    base[g] = live.base[g];
  }
  for (; step < plan.steps; ++step) {
    for (int k = 0; k < kStepTerms; ++k) {
      const int t = step * kStepTerms + k;
      const __m256 h = _mm256_set1_ps(terms.value[t]);
      const int o = terms.offset[t];
      for (int g = 0; g < N; ++g) {
        const __m256 diff = _mm256_sub_ps(h, _mm256_loadu_ps(base[g] + o));
        acc[g] = _mm256_fmadd_ps(diff, diff, acc[g]);
      }
    }
    if (((plan.checks >> step) & 1u) == 0) continue;
    unsigned retired = 0;
    for (int g = 0; g < N; ++g) {
      const unsigned above =
          unsigned(_mm256_movemask_ps(_mm256_cmp_ps(acc[g], live.bound, _CMP_GT_OQ)));
      retired |= unsigned((above | live.unused[g]) == 0xFFu) << g;
    }
    if (retired == 0) continue;
    int kept = 0;
    for (int g = 0; g < N; ++g) {
      if ((retired >> g) & 1u) {
        out[live.slot[g]] = _mm256_set1_ps(std::numeric_limits<float>::infinity());
        continue;
      }
      live.acc[kept] = acc[g];
      live.base[kept] = base[g];
      live.unused[kept] = live.unused[g];
      live.slot[kept] = live.slot[g];
      ++kept;
    }
    sumSteps<kStepTerms>(kept, step + 1, plan, terms, live, out);
    return;
  }
  for (int g = 0; g < N; ++g) out[live.slot[g]] = acc[g];
}

template <int kStepTerms>
void sumSteps(int count, int step, const StepPlan& plan, const TermList& terms, LiveGroups& live,
              __m256* out) {
  switch (count) {
    case 1:
      sumLiveSteps<1, kStepTerms>(step, plan, terms, live, out);
      break;
    case 2:
      sumLiveSteps<2, kStepTerms>(step, plan, terms, live, out);
      break;
    case 3:
      sumLiveSteps<3, kStepTerms>(step, plan, terms, live, out);
      break;
    case 4:
      sumLiveSteps<4, kStepTerms>(step, plan, terms, live, out);
      break;
    case 5:
      sumLiveSteps<5, kStepTerms>(step, plan, terms, live, out);
      break;
    case 6:
      sumLiveSteps<6, kStepTerms>(step, plan, terms, live, out);
      break;
    case 7:
      sumLiveSteps<7, kStepTerms>(step, plan, terms, live, out);
      break;
    case 8:
      sumLiveSteps<8, kStepTerms>(step, plan, terms, live, out);
      break;
    default:
      break;
  }
}

// The plain scan's update, lane by lane, for the surviving candidates of one group:
// a strictly smaller distance becomes the best and the old best the second; otherwise the
// second keeps the smaller of itself and the distance.
void updateColumns(ColumnState& st, const Group& g, __m256 d) {
  const __m256 valid = laneMask(g.mask);
  float* bp = st.best + g.column;
  float* sp = st.second + g.column;
  std::int32_t* yp = st.bestY + g.column;
  const __m256 b = _mm256_loadu_ps(bp);
  const __m256 sec = _mm256_loadu_ps(sp);
  const __m256i by = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(yp));
  const __m256 better = _mm256_and_ps(_mm256_cmp_ps(b, d, _CMP_GT_OQ), valid);
  // min_ps(d, sec) is (d < sec) ? d : sec, the plain scan's minimum.
  const __m256 kept = _mm256_blendv_ps(sec, _mm256_min_ps(d, sec), valid);
  _mm256_storeu_ps(sp, _mm256_blendv_ps(kept, b, better));
  _mm256_storeu_ps(bp, _mm256_blendv_ps(b, d, better));
  const __m256i newY = _mm256_blendv_epi8(by, _mm256_set1_epi32(g.y), _mm256_castps_si256(better));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(yp), newY);
}

// The fields a batch of groups reads: the descriptors of the second image, and the bin-group
// sum planes where the point's lower bound applies.
struct Fields {
  const float* hog2;
  const BinGroupPlanes* sums;
};

// Distances of the pending groups and their updates in scan order (the groups are queued in
// row-major order, so a column sees its rows in order), folding the completed distances into
// `smallest`. Candidates above `bound` are dropped: it must be a distance that two other
// candidates of the point do not exceed. Where the point has bound terms, the groups first
// sum those (cell by cell, a group leaving once all its lanes exceed the threshold), and only
// the lanes the bound cannot drop go on to the exact distance.
// The lower bound is checked after the centre cell, after the first two and all four cells
// beside it, and after all nine cells (fewer checks measured slower, checks after every
// cell too: 640 x 480, one core).
constexpr unsigned kBoundChecks = 0x115;

void flushGroups(ColumnState& st, SmallestTwo& smallest, float bound, const Group* groups, int n,
                 const Terms& terms, const BoundTerms& boundTerms, const Fields& fields) {
  if (n <= 0) return;
  constexpr float kInf = std::numeric_limits<float>::infinity();
  unsigned lanes[kGroupBatch];
  for (int g = 0; g < n; ++g) lanes[g] = groups[g].mask;
  LiveGroups live;
  int count = 0;
  __m256 d[kGroupBatch];
  if (boundTerms.active && bound < kNoMatchDistance) {
    const float* sums = fields.sums->data();
    for (int g = 0; g < n; ++g) {
      live.acc[g] = _mm256_setzero_ps();
      live.base[g] = sums + groups[g].c;
      live.unused[g] = ~lanes[g] & 0xFFu;
      live.slot[g] = g;
    }
    const float threshold = boundThreshold(bound, boundTerms.largestSums);
    live.bound = _mm256_set1_ps(threshold);
    sumSteps<kBinGroups>(n, 0, StepPlan{kDescriptorCells, kBoundChecks}, boundTerms.list(), live,
                         d);
    for (int g = 0; g < n; ++g) {
      const unsigned above =
          unsigned(_mm256_movemask_ps(_mm256_cmp_ps(d[g], live.bound, _CMP_GT_OQ)));
      lanes[g] &= ~above;
    }
  }
  for (int g = 0; g < n; ++g) {
    if (lanes[g] == 0) {
      d[g] = _mm256_set1_ps(kInf);
      continue;
    }
    live.acc[count] = _mm256_setzero_ps();
    live.base[count] = fields.hog2 + groups[g].c;
    live.unused[count] = ~lanes[g] & 0xFFu;
    live.slot[count] = g;
    ++count;
  }
  live.bound = _mm256_set1_ps(bound);
  // The bound is checked after every bin but the last.
  constexpr unsigned kBinChecks = (1u << (kDescriptorBins - 1)) - 1;
  sumSteps<kDescriptorCells>(count, 0, StepPlan{kDescriptorBins, kBinChecks}, terms.list(), live,
                             d);
  for (int g = 0; g < n; ++g) {
    if (lanes[g] == 0) continue;
    // Lanes the bound dropped hold +inf, which changes no column.
    d[g] = _mm256_blendv_ps(_mm256_set1_ps(kInf), d[g], laneMask(lanes[g]));
    updateColumns(st, groups[g], d[g]);
    alignas(32) float lane[kLanes];
    _mm256_store_ps(lane, d[g]);
    for (int l = 0; l < kLanes; ++l)
      if ((lanes[g] >> l) & 1u) smallest.add(lane[l]);
  }
}

// Displacements that neighbouring points found, as guesses of where a point's match lies:
// the distinct displacements of the last tile the thread searched. They only choose seed
// candidates (see seedDistances), so whichever tile they come from, no result changes.
struct MotionHints {
  static constexpr int kMax = 4;
  int count = 0;
  int dx[kMax], dy[kMax];
  void add(int x, int y) {
    for (int i = 0; i < count; ++i)
      if (dx[i] == x && dy[i] == y) return;
    if (count == kMax) return;
    dx[count] = x;
    dy[count] = y;
    ++count;
  }
};

// One point of a tile: its setup, its rows, and its result.
struct PointWork {
  bool active = false;
  int p = 0, a = 0, columns = 0;
  SearchWindow w{};
  ColumnState st;
  Terms terms;
  BoundTerms boundTerms;
  Screen screen;
  SmallestTwo smallest;
  float seedBound = kNoMatchDistance;
  Group pending[kGroupBatch];
  int queued = 0;

  // Reads the point and its descriptor; a point the block would skip stays inactive, and one
  // with an empty window gets the block's no-match result at once.
  void begin(const SearchArgs& s, int point, const MotionHints& hints, const Fields& fields) {
    active = false;
    p = point;
    const int ax = s.pointX[p], ay = s.pointY[p];
    const int corner = truncateToInt(s.conf[ay * s.pitch + ax]);
    if (s.useConf != 0 && double(corner) < double(s.meanConf) * 0.125) return;
    if (ax == 0 || ay == 0) return;
    const int plane = s.pitch * s.height;
    a = ay * s.pitch + ax;
    w = searchWindowOf(s, p, ax, ay);
    columns = w.xmax - w.xmin + 1;
    if (columns <= 0 || w.ymin > w.ymax) {
      s.matchX[p] = 0;
      s.matchY[p] = 0;
      s.bestDist[p] = kNoMatchDistance;
      s.secondDist[p] = kNoMatchDistance;
      return;
    }
    for (int b = 0; b < kDescriptorBins; ++b)
      for (int k = 0; k < kDescriptorCells; ++k) {
        const int o = descriptorOffset(k, b, s.pitch, plane);
        terms.value[b * kDescriptorCells + k] = s.hog1[a + o];
        terms.offset[b * kDescriptorCells + k] = o;
      }
    setBoundTerms(s, fields);
    for (int i = 0; i < kColumnSlots; ++i) {
      st.best[i] = kNoMatchDistance;
      st.second[i] = kNoMatchDistance;
      st.bestY[i] = 0;
    }
    screen.set(s, a);
    smallest = SmallestTwo{};
    seedBound = seedDistances(s, hints);
    queued = 0;
    active = true;
  }

  // The point's bin-group sums in the order cells bound fastest (the centre first, then the
  // four beside it, then the corners), where the bound applies to the point and the field.
  void setBoundTerms(const SearchArgs& s, const Fields& fields) {
    static constexpr int kCellOrder[kDescriptorCells] = {4, 1, 3, 5, 7, 0, 2, 6, 8};
    const int plane = s.pitch * s.height;
    bool usable = fields.sums->usable();
    for (float v : terms.value) usable = usable && boundable(v);
    float largest = 0.0f;
    for (int i = 0; i < kDescriptorCells; ++i) {
      const int k = kCellOrder[i];
      for (int q = 0; q < kBinGroups; ++q) {
        const int t = i * kBinGroups + q;
        const float sum =
            binGroupSum(s.hog1 + a + descriptorOffset(k, 0, s.pitch, plane), plane, q);
        usable = usable && boundable(sum);
        largest = std::max(largest, sum);
        boundTerms.value[t] = sum;
        boundTerms.offset[t] =
            int(q * fields.sums->planeStride()) + descriptorOffset(k, 0, s.pitch, 0);
      }
    }
    boundTerms.active = usable;
    boundTerms.largestSums = double(largest) + double(fields.sums->largest());
  }

  // The second smallest distance among a few distinct candidates that pass the screening, or
  // the no-match distance without two: two near the window's centre (where the match of a
  // still background lies), and each hinted displacement's candidate with its right-hand
  // neighbour (where a moving surface's match lies; neighbouring candidates have close
  // distances, so the pair bounds tightly). Computed as the groups compute them, it bounds the
  // point's second-best from the first row on, so the scan drops candidates before it has met
  // two good ones itself. It only bounds: the seeds are met again, and counted, in the scan.
  float seedDistances(const SearchArgs& s, const MotionHints& hints) const {
    constexpr int kSeedTries = 16;
    constexpr int kMaxSeeds = 2 + 2 * MotionHints::kMax;
    int seedAt[kMaxSeeds];
    int seeds = 0;
    SmallestTwo smallestSeeds;
    // Adds candidate (x, y) when it lies in the window, is new and passes the screening.
    auto seed = [&](int x, int y) {
      if (x < w.xmin || x > w.xmax || y < w.ymin || y > w.ymax) return false;
      const int c = y * s.pitch + x;
      for (int i = 0; i < seeds; ++i)
        if (seedAt[i] == c) return false;
      if (candidateRejected(s, a, c)) return false;
      seedAt[seeds++] = c;
      float d = 0.0f;
      for (int t = 0; t < kDescriptorSize; ++t) {
        const float diff = terms.value[t] - s.hog2[c + terms.offset[t]];
        d = std::fma(diff, diff, d);
      }
      smallestSeeds.add(d);
      return true;
    };
    int cx = s.centreX == nullptr ? s.pointX[p] : s.centreX[p];
    int cy = s.centreY == nullptr ? s.pointY[p] : s.centreY[p];
    cx = cx < w.xmin ? w.xmin : cx > w.xmax ? w.xmax : cx;
    cy = cy < w.ymin ? w.ymin : cy > w.ymax ? w.ymax : cy;
    for (int x = cx, found = 0; x <= w.xmax && x < cx + kSeedTries && found < 2; ++x)
      found += seed(x, cy) ? 1 : 0;
    const int ax = s.pointX[p], ay = s.pointY[p];
    for (int i = 0; i < hints.count; ++i) {
      seed(ax + hints.dx[i], ay + hints.dy[i]);
      seed(ax + hints.dx[i] + 1, ay + hints.dy[i]);
    }
    return seeds >= 2 ? smallestSeeds.second : kNoMatchDistance;
  }

  // Screens row y of the window and queues groups of eight neighbouring columns that cover
  // its surviving candidates: each group starts at the first survivor not yet covered, so
  // that fewer groups (and fewer wasted lanes) reach the distance than with fixed groups.
  void row(const SearchArgs& s, const Fields& fields, int y) {
    if (!active || y < w.ymin || y > w.ymax) return;
    const int rowStart = y * s.pitch + w.xmin;
    // The bits of each word are gathered in a register (eight screenings of eight columns),
    // not or-ed into memory one screening at a time.
    std::uint64_t survivors[kSurvivorWords] = {};
    std::uint64_t any = 0;
    for (int word = 0; word * 64 < columns; ++word) {
      std::uint64_t bits = 0;
      const int end = std::min(columns, word * 64 + 64);
      for (int column = word * 64; column < end; column += kLanes) {
        const int lanes = end - column < kLanes ? end - column : kLanes;
        bits |= std::uint64_t(screen.pass(s, rowStart + column, lanes)) << (column & 63);
      }
      survivors[word] = bits;
      any |= bits;
    }
    if (any == 0) return;
    for (int word = 0; word < kSurvivorWords - 1; ++word)
      while (survivors[word] != 0) {
        const int bit = __builtin_ctzll(survivors[word]);
        const int column = word * 64 + bit;
        // The eight bits from `column` on, which may reach into the next word.
        std::uint64_t lanes = survivors[word] >> bit;
        if (bit > 56) lanes |= survivors[word + 1] << (64 - bit);
        lanes &= 0xFFu;
        survivors[word] &= bit > 56 ? 0 : ~(std::uint64_t(0xFF) << bit);
        if (bit > 56) survivors[word + 1] &= ~(std::uint64_t(0xFF) >> (64 - bit));
        pending[queued++] = Group{rowStart + column, column, y, unsigned(lanes)};
        if (queued == kGroupBatch) flush(fields);
      }
  }

  void flush(const Fields& fields) {
    flushGroups(st, smallest, std::min(smallest.second, seedBound), pending, queued, terms,
                boundTerms, fields);
    queued = 0;
  }

  void finish(const SearchArgs& s, const Fields& fields) {
    if (!active) return;
    flush(fields);
    // A column that found a candidate holds a best below 1e9; one that did not holds (0, 0).
    float m = kNoMatchDistance;
    for (int i = 0; i < columns; ++i) m = minKeep(m, st.best[i]);
    int winner = 0;
    if (m < kNoMatchDistance) {
      // The first smallest distance in row-major scan order: smallest row, then column.
      winner = -1;
      for (int i = 0; i < columns; ++i)
        if (st.best[i] == m && (winner < 0 || st.bestY[i] < st.bestY[winner])) winner = i;
    }
    float second = kNoMatchDistance;
    for (int i = 0; i < columns; ++i)
      second = minKeep(second, i == winner ? st.second[i] : st.best[i]);
    const bool found = st.best[winner] < kNoMatchDistance;
    s.matchX[p] = found ? w.xmin + winner : 0;
    s.matchY[p] = found ? st.bestY[winner] : 0;
    s.bestDist[p] = m;
    s.secondDist[p] = second;
  }
};

// Neighbouring points share most of their windows. A tile of them walks the rows together,
// so that each row band of the descriptor planes is brought into the cache once for all of
// them; every point still sees its own rows in order.
constexpr int kTilePoints = 8;

void searchTile(const SearchArgs& s, const Fields& fields, int first, int last, PointWork* work,
                MotionHints& hints) {
  int ylo = 0, yhi = -1;
  for (int p = first; p < last; ++p) {
    PointWork& pw = work[p - first];
    pw.begin(s, p, hints, fields);
    if (!pw.active) continue;
    if (yhi < ylo) {
      ylo = pw.w.ymin;
      yhi = pw.w.ymax;
    } else {
      ylo = pw.w.ymin < ylo ? pw.w.ymin : ylo;
      yhi = pw.w.ymax > yhi ? pw.w.ymax : yhi;
    }
  }
  for (int y = ylo; y <= yhi; ++y)
    for (int i = 0; i < last - first; ++i) work[i].row(s, fields, y);
  MotionHints found;
  for (int i = 0; i < last - first; ++i) {
    PointWork& pw = work[i];
    pw.finish(s, fields);
    if (pw.active && s.bestDist[pw.p] < kNoMatchDistance)
      found.add(s.matchX[pw.p] - s.pointX[pw.p], s.matchY[pw.p] - s.pointY[pw.p]);
  }
  if (found.count > 0) hints = found;
}

}  // namespace

void hogMatchFast(const SearchArgs& s, int points) {
  if (points <= 0) return;
  // The column state holds windows of up to 161 columns; without the host's fast paths the
  // plain blocks run, as on a GPU.
  if (s.radius > kSearchRadius || !trl::device::hostFastPaths()) {
    hogMatchPlain(s, points);
    return;
  }
  const BinGroupPlanes sums(s.hog2, s.height, s.width, s.pitch);
  const Fields fields{s.hog2, &sums};
  const int tiles = (points + kTilePoints - 1) / kTilePoints;
  // Tiles cost very different amounts (skipped, clipped, screened points), so they are
  // handed out one at a time; every point writes only its own outputs.
  trl::device::parallelFor(tiles, 1, [&](long t) {
    thread_local std::vector<PointWork> work(kTilePoints);
    thread_local MotionHints hints;
    const int first = int(t) * kTilePoints;
    searchTile(s, fields, first, first + kTilePoints < points ? first + kTilePoints : points,
               work.data(), hints);
  });
}

}  // namespace trl::matching

#endif
