// The conjugate-gradient iteration of gPCG as fused CPU sweeps over row bands, two per
// iteration (see FusedSolve). Every value equals that of the one-kernel-per-step sequence
// (kernelPCG), scratch buffers included.

// The rows select between a block solve and a pass-through per pixel. Without the assumption
// that floating-point operations do not trap, the compiler keeps the division behind a branch
// and the rows do not vectorise; the assumption changes no value.
#pragma GCC optimize("no-trapping-math")

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <vector>

#include "device/parallel.h"
#include "gpu/solvers.h"
#include "gpu/solvers_dot.h"
#include "gpu/solvers_pixel.h"

namespace trl::solvers {
namespace {

// Below this many pixels per worker the pool costs more than it gains (the result does not
// depend on the split).
constexpr long kMinPixelsPerWorker = 16384;

// The row functions stay out of line: compiled on their own, their restrict parameters let the
// compiler vectorise them, which it does not once they are inlined into the sweeps.
#define TRELL_ROW __attribute__((noinline))

// q = A p over one row. Up/Down say whether the row above/below exists; absent rows are never
// read (their pointers may be anything). The interior loop has every neighbour and vectorises.
template <bool Up, bool Down>
TRELL_ROW void operatorRow(int width, const float* __restrict a00, const float* __restrict a10,
                           const float* __restrict a11, const float* __restrict kUp,
                           const float* __restrict kLeft, const float* __restrict kRight,
                           const float* __restrict kDown, const float* __restrict puUp,
                           const float* __restrict pu, const float* __restrict puDown,
                           const float* __restrict pvUp, const float* __restrict pv,
                           const float* __restrict pvDown, float* __restrict qu,
                           float* __restrict qv) {
  auto at = [&](int x, bool left, bool right) {
    const Neighbours n{Up, left, right, Down};
    const Cross cu{pu[x], Up ? puUp[x] : 0.0f, left ? pu[x - 1] : 0.0f, right ? pu[x + 1] : 0.0f,
                   Down ? puDown[x] : 0.0f};
    const Cross cv{pv[x], Up ? pvUp[x] : 0.0f, left ? pv[x - 1] : 0.0f, right ? pv[x + 1] : 0.0f,
                   Down ? pvDown[x] : 0.0f};
    operatorAt(n, a00[x], a10[x], a11[x], Links{kUp[x], kLeft[x], kRight[x], kDown[x]}, cu, cv,
               qu[x], qv[x]);
  };
  if (width == 1) {
    at(0, false, false);
    return;
  }
  at(0, false, true);
  for (int x = 1; x < width - 1; ++x) {
    float su, sv;
    operatorAt(Neighbours{Up, true, true, Down}, a00[x], a10[x], a11[x],
               Links{kUp[x], kLeft[x], kRight[x], kDown[x]},
               Cross{pu[x], Up ? puUp[x] : 0.0f, pu[x - 1], pu[x + 1], Down ? puDown[x] : 0.0f},
               Cross{pv[x], Up ? pvUp[x] : 0.0f, pv[x - 1], pv[x + 1], Down ? pvDown[x] : 0.0f}, su,
               sv);
    qu[x] = su;
    qv[x] = sv;
  }
  at(width - 1, true, false);
}

// r = b - A x over one row, as operatorRow.
template <bool Up, bool Down>
TRELL_ROW void residualRow(int width, const float* __restrict a00, const float* __restrict a01,
                           const float* __restrict a10, const float* __restrict a11,
                           const float* __restrict kUp, const float* __restrict kLeft,
                           const float* __restrict kRight, const float* __restrict kDown,
                           const float* __restrict b0, const float* __restrict b1,
                           const float* __restrict xuUp, const float* __restrict xu,
                           const float* __restrict xuDown, const float* __restrict xvUp,
                           const float* __restrict xv, const float* __restrict xvDown,
                           float* __restrict ru, float* __restrict rv) {
  auto at = [&](int x, bool left, bool right) {
    const Neighbours n{Up, left, right, Down};
    const Cross cu{xu[x], Up ? xuUp[x] : 0.0f, left ? xu[x - 1] : 0.0f, right ? xu[x + 1] : 0.0f,
                   Down ? xuDown[x] : 0.0f};
    const Cross cv{xv[x], Up ? xvUp[x] : 0.0f, left ? xv[x - 1] : 0.0f, right ? xv[x + 1] : 0.0f,
                   Down ? xvDown[x] : 0.0f};
    residualAt(n, a00[x], a01[x], a10[x], a11[x], Links{kUp[x], kLeft[x], kRight[x], kDown[x]},
               b0[x], b1[x], cu, cv, ru[x], rv[x]);
  };
  if (width == 1) {
    at(0, false, false);
    return;
  }
  at(0, false, true);
  for (int x = 1; x < width - 1; ++x) {
    float su, sv;
    residualAt(Neighbours{Up, true, true, Down}, a00[x], a01[x], a10[x], a11[x],
               Links{kUp[x], kLeft[x], kRight[x], kDown[x]}, b0[x], b1[x],
               Cross{xu[x], Up ? xuUp[x] : 0.0f, xu[x - 1], xu[x + 1], Down ? xuDown[x] : 0.0f},
               Cross{xv[x], Up ? xvUp[x] : 0.0f, xv[x - 1], xv[x + 1], Down ? xvDown[x] : 0.0f}, su,
               sv);
    ru[x] = su;
    rv[x] = sv;
  }
  at(width - 1, true, false);
}

// z = M^-1 r over one row (both planes).
TRELL_ROW void preconditionRow(int width, const float* __restrict a00, const float* __restrict a01,
                               const float* __restrict a11, const float* __restrict ru,
                               const float* __restrict rv, float* __restrict zu,
                               float* __restrict zv) {
  for (int x = 0; x < width; ++x) blockJacobiAt(a00[x], a01[x], a11[x], ru[x], rv[x], zu[x], zv[x]);
}

// The search-direction step of one row, in place: with z = M^-1 r formed on the fly,
// [x = p a + x (fused) with the p of the previous iteration, when ApplyX], then p = p s + z
// (not fused, as Scale_and_Add_kernel).
template <bool ApplyX>
TRELL_ROW void advanceRow(int width, float s, float a, const float* __restrict a00,
                          const float* __restrict a01, const float* __restrict a11,
                          const float* __restrict ru, const float* __restrict rv,
                          float* __restrict pu, float* __restrict pv, float* __restrict xu,
                          float* __restrict xv) {
  for (int x = 0; x < width; ++x) {
    float zu, zv;
    blockJacobiAt(a00[x], a01[x], a11[x], ru[x], rv[x], zu, zv);
    if constexpr (ApplyX) {
      xu[x] = std::fma(pu[x], a, xu[x]);
      xv[x] = std::fma(pv[x], a, xv[x]);
    }
    pu[x] = pu[x] * s + zu;
    pv[x] = pv[x] * s + zv;
  }
}

// The same step of p into separate rows (the halo rows of a band), without x.
TRELL_ROW void advanceRowInto(int width, float s, const float* __restrict a00,
                              const float* __restrict a01, const float* __restrict a11,
                              const float* __restrict ru, const float* __restrict rv,
                              const float* __restrict pu, const float* __restrict pv,
                              float* __restrict outU, float* __restrict outV) {
  for (int x = 0; x < width; ++x) {
    float zu, zv;
    blockJacobiAt(a00[x], a01[x], a11[x], ru[x], rv[x], zu, zv);
    outU[x] = pu[x] * s + zu;
    outV[x] = pv[x] * s + zv;
  }
}

// r = q b + r (fused) over one row of both planes, then z = M^-1 r from the new r, in one pass.
TRELL_ROW void residualStepRow(int width, float b, const float* __restrict a00,
                               const float* __restrict a01, const float* __restrict a11,
                               const float* __restrict qu, const float* __restrict qv,
                               float* __restrict ru, float* __restrict rv, float* __restrict zu,
                               float* __restrict zv) {
  for (int x = 0; x < width; ++x) {
    const float nu = std::fma(qu[x], b, ru[x]);
    const float nv = std::fma(qv[x], b, rv[x]);
    ru[x] = nu;
    rv[x] = nv;
    blockJacobiAt(a00[x], a01[x], a11[x], nu, nv, zu[x], zv[x]);
  }
}

// Number of row bands: by the plane's size, a few per thread on large planes so that the
// bands are handed out dynamically and a worker that loses its core holds up little, but no
// more than twice the threads: every band boundary makes the inner-product chunks that cross
// it be summed again from memory (one thread: one band, and none of that). No value depends on
// the bands: the inner products keep their fixed chunks either way.
constexpr long kMaxBands = 64;
int workerCount(int height, int width) {
  const long byPixels = std::max(1L, long(height) * width / kMinPixelsPerWorker);
  const long byThreads = 2L * trl::device::threadCount();
  return int(std::min<long>({kMaxBands, long(height), byPixels, byThreads}));
}

// First row of each band and one past the last: `workers` bands of near-equal row counts.
std::vector<int> bandStarts(int height, int workers) {
  std::vector<int> start(size_t(workers) + 1);
  for (int k = 0; k <= workers; ++k) start[size_t(k)] = int(long(k) * height / workers);
  return start;
}

std::vector<int> rowWorkers(const std::vector<int>& start, int height) {
  std::vector<int> owner(static_cast<size_t>(height));
  for (size_t k = 0; k + 1 < start.size(); ++k)
    for (int y = start[k]; y < start[k + 1]; ++y) owner[size_t(y)] = int(k);
  return owner;
}

// One solve: its geometry, the row bands of the workers, the inner-product chunks and each
// band's scratch rows. Every sweep runs the bands in parallel.
//
// The steps of the kernel sequence are regrouped so that each sweep reads as little as it
// can; each value is still formed by the same operations from the same operands:
//   initial:  r = rhs - A x; z = M^-1 r; p = z; r.z
//   operator: [x = p a + x; p = p s + z, z re-formed from r]; q = A p; p.q
//   update:   r = q (-a) + r; r.z with z = M^-1 r (z is not stored)
//   finish:   [x = p a + x]; z = M^-1 r stored; [p = p s + z]
// x and p of one iteration are thus written in the next operator sweep (or the finish).
class FusedSolve {
 public:
  FusedSolve(float* matrix, float* rhs, float* du, float* dv, int height, int width, int pitch,
             const CGtmp& cg)
      : h_(height),
        w_(width),
        pitch_(pitch),
        P_(size_t(pitch) * size_t(height)),
        matrix_(matrix),
        rhs_(rhs),
        du_(du),
        dv_(dv),
        r_(cg.residual),
        z_(cg.precond),
        p_(cg.searchDir),
        q_(cg.product),
        workers_(workerCount(height, width)),
        bandStart_(bandStarts(height, workers_)),
        dot_(width, height, pitch, rowWorkers(bandStart_, height)),
        scratch_(size_t(workers_) * kScratchRows * size_t(width)) {}

  // r = rhs - A x, z = M^-1 r, p = z; the pad columns of r, z, p, q cleared (q entirely when
  // `clearProduct`, as no operator sweep will write it). Also finds whether the system holds
  // each value twice (see linksSharedAt), for the operator sweeps. Returns r.z.
  float initialSweep(bool clearProduct) {
    linksShared_.assign(size_t(workers_), 1);
    const float rho = run(
        nullptr,
        [&](int k, BandDot& dot) {
          for (int y = first(k); y < last(k); ++y) {
            residualRows(y);
            if (!linksSharedAt(y)) linksShared_[size_t(k)] = 0;
            preconditionRow(w_, row(coef(0), y), row(coef(1), y), row(coef(3), y), row(r_, y),
                            row(r_ + P_, y), row(z_, y), row(z_ + P_, y));
            for (size_t half : {size_t(0), P_}) {
              std::memcpy(row(p_ + half, y), row(z_ + half, y), size_t(w_) * sizeof(float));
              if (clearProduct) std::memset(row(q_ + half, y), 0, size_t(w_) * sizeof(float));
              for (float* v : {r_, z_, p_, q_})
                std::memset(row(v + half, y) + w_, 0, size_t(pitch_ - w_) * sizeof(float));
            }
            dot.addRow(y, row(r_, y), row(z_, y), row(r_ + P_, y), row(z_ + P_, y));
          }
        },
        true);
    sharedSystem_ = std::all_of(linksShared_.begin(), linksShared_.end(), [](char c) { return c; });
    return rho;
  }

  // When `advance`: x = p a + x (when `applyX`) and p = p s + z with z = M^-1 r. Then q = A p.
  // Returns p.q.
  float operatorSweep(bool advance, float s, bool applyX, float a) {
    float* pu = p_;
    float* pv = p_ + P_;
    // Each band forms the advanced p of the rows just outside it before any band advances its
    // own rows in place.
    auto prepare = [&](int k) {
      if (first(k) >= last(k)) return;
      float* halo = scratchOf(k);
      for (int side = 0; side < 2; ++side) {
        const int y = side == 0 ? first(k) - 1 : last(k);
        if (y < 0 || y >= h_) continue;
        advanceRowInto(w_, s, row(coef(0), y), row(coef(1), y), row(coef(3), y), row(r_, y),
                       row(r_ + P_, y), row(pu, y), row(pv, y), halo + (2 * side) * w_,
                       halo + (2 * side + 1) * w_);
      }
    };
    auto advanceOwn = [&](int y) {
      if (applyX)
        advanceRow<true>(w_, s, a, row(coef(0), y), row(coef(1), y), row(coef(3), y), row(r_, y),
                         row(r_ + P_, y), row(pu, y), row(pv, y), row(du_, y), row(dv_, y));
      else
        advanceRow<false>(w_, s, a, row(coef(0), y), row(coef(1), y), row(coef(3), y), row(r_, y),
                          row(r_ + P_, y), row(pu, y), row(pv, y), nullptr, nullptr);
    };
    auto band = [&](int k, BandDot& dot) {
      const int y0 = first(k), y1 = last(k);
      if (y0 >= y1) return;
      const float* halo = scratchOf(k);
      if (advance) advanceOwn(y0);
      for (int y = y0; y < y1; ++y) {
        if (advance && y + 1 < y1) advanceOwn(y + 1);
        const bool haloUp = advance && y == y0;
        const bool haloDown = advance && y + 1 == y1;
        const float* puUp = y > 0 ? (haloUp ? halo : row(pu, y - 1)) : nullptr;
        const float* pvUp = y > 0 ? (haloUp ? halo + w_ : row(pv, y - 1)) : nullptr;
        const float* puDown = y < h_ - 1 ? (haloDown ? halo + 2 * w_ : row(pu, y + 1)) : nullptr;
        const float* pvDown = y < h_ - 1 ? (haloDown ? halo + 3 * w_ : row(pv, y + 1)) : nullptr;
        operatorRows(y, puUp, puDown, pvUp, pvDown);
        dot.addRow(y, row(pu, y), row(q_, y), row(pv, y), row(q_ + P_, y));
      }
    };
    if (advance) return run(prepare, band, true);
    return run(nullptr, band, true);
  }

  // r = q b + r. Returns r.z with z = M^-1 r (formed per row with r, not stored).
  float updateSweep(float b) {
    return run(
        nullptr,
        [&](int k, BandDot& dot) {
          float* zu = scratchOf(k);
          float* zv = zu + w_;
          for (int y = first(k); y < last(k); ++y) {
            residualStepRow(w_, b, row(coef(0), y), row(coef(1), y), row(coef(3), y), row(q_, y),
                            row(q_ + P_, y), row(r_, y), row(r_ + P_, y), zu, zv);
            dot.addRow(y, row(r_, y), zu, row(r_ + P_, y), zv);
          }
        },
        true);
  }

  // [x = p a + x]; z = M^-1 r stored; [p = p s + z].
  void finishSweep(bool applyX, float a, bool advance, float s) {
    run(
        nullptr,
        [&](int k, BandDot&) {
          for (int y = first(k); y < last(k); ++y) {
            if (applyX)
              for (size_t half : {size_t(0), P_}) {
                float* x = row(half == 0 ? du_ : dv_, y);
                const float* p = row(p_ + half, y);
                for (int i = 0; i < w_; ++i) x[i] = std::fma(p[i], a, x[i]);
              }
            preconditionRow(w_, row(coef(0), y), row(coef(1), y), row(coef(3), y), row(r_, y),
                            row(r_ + P_, y), row(z_, y), row(z_ + P_, y));
            if (advance)
              for (size_t half : {size_t(0), P_}) {
                float* p = row(p_ + half, y);
                const float* z = row(z_ + half, y);
                for (int i = 0; i < w_; ++i) p[i] = p[i] * s + z[i];
              }
          }
        },
        false);
  }

 private:
  static constexpr size_t kScratchRows = 4;

  int first(int k) const { return bandStart_[size_t(k)]; }
  int last(int k) const { return bandStart_[size_t(k) + 1]; }
  float* row(float* plane, int y) const { return plane + size_t(y) * size_t(pitch_); }
  const float* row(const float* plane, int y) const { return plane + size_t(y) * size_t(pitch_); }
  const float* coef(int k) const { return matrix_ + size_t(k) * P_; }
  float* scratchOf(int k) { return scratch_.data() + size_t(k) * kScratchRows * size_t(w_); }

  void residualRows(int y) {
    const float* xu = row(du_, y);
    const float* xv = row(dv_, y);
    const float* xuUp = y > 0 ? xu - pitch_ : nullptr;
    const float* xvUp = y > 0 ? xv - pitch_ : nullptr;
    const float* xuDown = y < h_ - 1 ? xu + pitch_ : nullptr;
    const float* xvDown = y < h_ - 1 ? xv + pitch_ : nullptr;
    auto call = [&](auto up, auto down) {
      residualRow<decltype(up)::value, decltype(down)::value>(
          w_, row(coef(0), y), row(coef(1), y), row(coef(2), y), row(coef(3), y), row(coef(4), y),
          row(coef(6), y), row(coef(8), y), row(coef(10), y), row(rhs_, y), row(rhs_ + P_, y), xuUp,
          xu, xuDown, xvUp, xv, xvDown, row(r_, y), row(r_ + P_, y));
    };
    dispatch(y, call);
  }

  // Whether row y holds each value twice, bit for bit: A10 = A01, the right link of every
  // pixel but the last = the left link of the pixel after it, and (above the last row) the down
  // link = the up link of the pixel below. The assembly writes every matrix so; the rows are
  // in cache from the residual just formed.
  bool linksSharedAt(int y) const {
    const size_t n = size_t(w_) * sizeof(float);
    if (std::memcmp(row(coef(2), y), row(coef(1), y), n) != 0) return false;
    if (w_ > 1 && std::memcmp(row(coef(8), y), row(coef(6), y) + 1, n - sizeof(float)) != 0)
      return false;
    return y + 1 >= h_ || std::memcmp(row(coef(10), y), row(coef(4), y + 1), n) == 0;
  }

  // q = A p over row y. Where the system holds each value twice (sharedSystem_), A10 is read from
  // plane 1, the right links from the left plane one column on and the down links from the up
  // plane one row on: the same values from planes the sweep reads anyway, three fewer streams.
  void operatorRows(int y, const float* puUp, const float* puDown, const float* pvUp,
                    const float* pvDown) {
    const float* a10 = row(coef(sharedSystem_ ? 1 : 2), y);
    const float* kRight = sharedSystem_ ? row(coef(6), y) + 1 : row(coef(8), y);
    // Read only where row y + 1 exists.
    const float* kDown = sharedSystem_ ? row(coef(4), y) + pitch_ : row(coef(10), y);
    auto call = [&](auto up, auto down) {
      operatorRow<decltype(up)::value, decltype(down)::value>(
          w_, row(coef(0), y), a10, row(coef(3), y), row(coef(4), y), row(coef(6), y), kRight,
          kDown, puUp, row(p_, y), puDown, pvUp, row(p_ + P_, y), pvDown, row(q_, y),
          row(q_ + P_, y));
    };
    dispatch(y, call);
  }

  // Calls f with compile-time flags for the existence of the rows above and below y.
  template <class F>
  void dispatch(int y, F&& f) const {
    const bool up = y > 0, down = y < h_ - 1;
    if (up && down)
      f(std::true_type{}, std::true_type{});
    else if (up)
      f(std::true_type{}, std::false_type{});
    else if (down)
      f(std::false_type{}, std::true_type{});
    else
      f(std::false_type{}, std::false_type{});
  }

  // Runs prepare(k) for every band (when given), then band(k, dot) for every band; returns the
  // inner product when the sweep forms one (`withDot`). Each phase is one parallel loop and ends
  // when all its bands are done, so `prepare` reads rows of the neighbours before they change.
  // On one thread, successive sweeps take the bands in opposite orders, so that each starts on
  // the rows the one before ended on, still in cache. On several, the bands keep one order:
  // chunks are claimed in order, so a thread tends to take the same bands in every sweep, whose
  // rows its own cache holds (turning the order measured slower there). The bands write
  // disjoint rows and the inner products keep their fixed chunks, so no value depends on the
  // order.
  template <class Prepare, class Band>
  float run(Prepare&& prepare, Band&& band, bool withDot) {
    constexpr bool kPrepare = !std::is_same_v<std::decay_t<Prepare>, std::nullptr_t>;
    dot_.reset();
    const long bands = workers_;
    const bool backwards = backwards_ && trl::device::threadCount() == 1;
    backwards_ = !backwards_;
    auto bandAt = [&](long i) { return int(backwards ? bands - 1 - i : i); };
    if constexpr (kPrepare) trl::device::parallelFor(bands, 1, [&](long i) { prepare(bandAt(i)); });
    trl::device::parallelFor(bands, 1, [&](long i) {
      const int k = bandAt(i);
      BandDot dot(dot_, k);
      band(k, dot);
    });
    return withDot ? dot_.total() : 0.0f;
  }

  int h_, w_, pitch_;
  size_t P_;
  const float* matrix_;
  const float* rhs_;
  float *du_, *dv_, *r_, *z_, *p_, *q_;
  int workers_;
  std::vector<int> bandStart_;
  ChunkedDot dot_;
  std::vector<float> scratch_;
  std::vector<char> linksShared_;  // per band, found by the initial sweep
  bool sharedSystem_ = false;
  bool backwards_ = false;  // whether the next sweep takes the bands last to first
};

}  // namespace

void fusedPCG(float* matrix, float* rhs, float* du, float* dv, int height, int width, int pitch,
              int iterations, CGtmp cg) {
  if (height <= 0 || width <= 0) return;
  FusedSolve solve(matrix, rhs, du, dv, height, width, pitch, cg);
  // r = rhs - A x; z = M^-1 r; p = z; rho = r.z
  float rho = solve.initialSweep(iterations <= 0);
  bool pendingX = false, pendingP = false, zStale = false;
  float a = 0.0f, s = 0.0f;
  for (int it = 0; it < iterations; ++it) {
    // [x = p a + x; p = p s + z]; q = A p; pi = p.q
    const float pi = solve.operatorSweep(pendingP, s, pendingX, a);
    pendingX = pendingP = false;
    if (std::fabs(double(rho)) < 1e-5) break;
    // a = rho / pi; r = q (-a) + r; rho' = r.z
    a = rho / pi;
    const float rhoNext = solve.updateSweep(-a);
    pendingX = true;  // x = p a + x
    // p = p (rho' / rho) + z
    s = rhoNext / rho;
    pendingP = true;
    zStale = true;
    rho = rhoNext;
  }
  if (zStale) solve.finishSweep(pendingX, a, pendingP, s);
}

}  // namespace trl::solvers
