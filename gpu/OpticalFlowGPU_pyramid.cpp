// Area reduction and bilinear enlargement of device planes, and the host reference
// downsampleCPU. The per-pixel forms below are the reference; the kernels the system calls
// hoist everything that depends on one axis only into tables built once per launch.
#include "gpu/OpticalFlowGPU_pyramid.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "device/device.h"
#include "gpu/OpticalFlowGPU_conventions.h"
#include "gpu/OpticalFlowGPU_textures.h"

using namespace trl::device;

namespace {

// ---- Area reduction, per pixel ------------------------------------------------------------
// Output pixel (x, y) covers [x fx, (x+1) fx) x [y fy, (y+1) fy) of the input. Rows j = y0 ...
// and, inside each, columns i = x0 ... are visited; a further row while the previous j < y1
// and j + 1 < inHeight (columns likewise), so nothing past the input is read. The overlap
// weight is formed as (first-row part) * (first-column part) * ry * rx, each factor applied
// only where it applies, in single precision; the sum is a chain of fused multiply-adds.

struct Footprint {
  float s;     // start in input pixels
  int first;   // floor(s)
  int last;    // floor(end)
  float tail;  // end - floor(end): the share of pixel `last`
};

TRELL_HD inline Footprint footprint(int o, float f) {
  Footprint p;
  p.s = float(o) * f;
  const float e = float(o + 1) * f;
  p.first = int(std::floor(p.s));
  const float fe = std::floor(e);
  p.last = int(fe);
  p.tail = e - fe;
  return p;
}

TRELL_HD inline bool visitNext(int k, const Footprint& p, int inSize) {
  return k < p.last && k + 1 < inSize;
}

// Overlap weight of input pixel (i, j) with the footprints px (columns) and py (rows).
TRELL_HD inline float overlap(int i, int j, const Footprint& px, const Footprint& py) {
  float w = py.s - float(j) > 0.0f ? (1.0f - py.s) + float(j) : 1.0f;
  if (px.s - float(i) > 0.0f) w = w * ((1.0f - px.s) + float(i));
  if (j == py.last) w = w * py.tail;
  if (i == px.last) w = w * px.tail;
  return w;
}

TRELL_HD inline void downsamplePixel(int x, int y, const float* in, int inHeight, int inWidth,
                                     int inPitch, float* out, int outHeight, int outWidth,
                                     int outPitch) {
  if (x >= outWidth || y >= outHeight) return;
  const float fx = float(inWidth) / float(outWidth);
  const float fy = float(inHeight) / float(outHeight);
  const Footprint px = footprint(x, fx);
  const Footprint py = footprint(y, fy);
  float sum = 0.0f;
  for (int j = py.first;; ++j) {
    for (int i = px.first;; ++i) {
      sum = std::fma(overlap(i, j, px, py), in[j * inPitch + i], sum);
      if (!visitNext(i, px, inWidth)) break;
    }
    if (!visitNext(j, py, inHeight)) break;
  }
  // Divided by the nominal footprint area, not by the sum of the weights.
  out[y * outPitch + x] = sum / (fx * fy);
}

TRELL_HD inline void downsampleWeightedPixel(int x, int y, const float* in, int inHeight,
                                             int inWidth, int inPitch, float* out, int outHeight,
                                             int outWidth, int outPitch, const float* weight) {
  if (x >= outWidth || y >= outHeight) return;
  const float fx = float(inWidth) / float(outWidth);
  const float fy = float(inHeight) / float(outHeight);
  const Footprint px = footprint(x, fx);
  const Footprint py = footprint(y, fy);
  float num = 0.0f;
  float den = 0.0f;
  for (int j = py.first;; ++j) {
    for (int i = px.first;; ++i) {
      const int k = j * inPitch + i;
      const float m = weight[k];
      if (m > 0.0f) {  // zero, negative and NaN weights contribute nothing
        const float c = m * overlap(i, j, px, py);
        num = std::fma(c, in[k], num);
        den = den + c;
      }
      if (!visitNext(i, px, inWidth)) break;
    }
    if (!visitNext(j, py, inHeight)) break;
  }
  out[y * outPitch + x] = num / den;  // 0/0 = NaN where no pixel carries weight
}

// ---- Area reduction, table-driven ---------------------------------------------------------
// The footprint of a column depends on x only and that of a row on y only, so both are
// tabulated once per launch: the first input index, the number of visited pixels and, per
// visited pixel t, its first-pixel factor lead and its last-pixel factor tail (1 where the
// factor does not apply; multiplying by 1 is exact, so ((A C) R) X with the row factors A, R
// and the column factors C, X is bit for bit the conditional product above). Tables are laid
// out tap-major ([t * outputs + o]) so that eight neighbouring outputs load contiguously.

struct AxisTaps {
  int outputs = 0, maxTaps = 0;
  std::vector<int> first, count;
  std::vector<int> valid;         // -1 where t < count, else 0 (a vector lane mask)
  std::vector<float> lead, tail;  // the two factors
  std::vector<float> both;        // lead * tail: the weight where the other axis gives 1
  size_t at(int o, int t) const { return size_t(t) * size_t(outputs) + size_t(o); }
  // Whether both factors of tap t are 1 (for a row: its weight is the column's product).
  bool plain(int o, int t) const { return lead[at(o, t)] == 1.0f && tail[at(o, t)] == 1.0f; }
};

AxisTaps tabulate(int outputs, int inSize, float f) {
  AxisTaps a;
  a.outputs = outputs;
  a.first.resize(outputs);
  a.count.resize(outputs);
  for (int o = 0; o < outputs; ++o) {
    const Footprint p = footprint(o, f);
    a.first[o] = p.first;
    a.count[o] = 1 + std::max(0, std::min(p.last, inSize - 1) - p.first);
    a.maxTaps = std::max(a.maxTaps, a.count[o]);
  }
  const size_t n = size_t(outputs) * size_t(a.maxTaps);
  a.valid.assign(n, 0);
  a.lead.assign(n, 1.0f);
  a.tail.assign(n, 1.0f);
  a.both.assign(n, 1.0f);
  for (int o = 0; o < outputs; ++o) {
    const Footprint p = footprint(o, f);
    for (int t = 0; t < a.maxTaps; ++t) {
      const int k = p.first + t;
      const size_t at = a.at(o, t);
      if (t >= a.count[o]) continue;
      a.valid[at] = -1;
      if (p.s - float(k) > 0.0f) a.lead[at] = (1.0f - p.s) + float(k);
      if (k == p.last) a.tail[at] = p.tail;
      a.both[at] = a.lead[at] * a.tail[at];
    }
  }
  return a;
}

// Planes of one layout reduced in one pass: the tables, the weights and (when weighted) the
// weight plane's values are formed once per tap for all of them. Each plane's sums are those
// it would get alone. A pass takes 1, 2, 3 or 6 planes (each count compiled on its own, so that
// the planes' sums stay in registers): the planes left of `count`, split so.
constexpr int kMaxReducedPlanes = 6;
inline int reducedGroup(int count) {
  return count >= 6 ? 6 : count >= 3 ? 3 : count;
}

struct Reduction {
  const float* const* in;  // `planes` input planes
  int planes;
  int inWidth, inPitch;
  const float* weight;  // null for the plain average
  float area;           // fx fy
  const AxisTaps& cx;
  const AxisTaps& cy;
  std::vector<int> blockTaps;  // the largest count among columns 8 b ... 8 b + 7
};

// Outputs [xBegin, xEnd) of output row y of every plane, one at a time.
void reduceRowScalar(const Reduction& r, int y, int xBegin, int xEnd, float* const* dsts) {
  const AxisTaps &cx = r.cx, &cy = r.cy;
  const int j0 = cy.first[y], nj = cy.count[y];
  for (int plane = 0; plane < r.planes; ++plane)
    for (int x = xBegin; x < xEnd; ++x) {
      const float* in = r.in[plane];
      const int i0 = cx.first[x], ni = cx.count[x];
      float num = 0.0f, den = 0.0f;
      for (int k = 0; k < nj; ++k) {
        const int base = (j0 + k) * r.inPitch + i0;
        const float a = cy.lead[cy.at(y, k)], rr = cy.tail[cy.at(y, k)];
        const bool plainRow = cy.plain(y, k);
        for (int t = 0; t < ni; ++t) {
          const size_t at = cx.at(x, t);
          const float w = plainRow ? cx.both[at] : ((a * cx.lead[at]) * rr) * cx.tail[at];
          if (r.weight == nullptr) {
            num = std::fma(w, in[base + t], num);
          } else if (const float m = r.weight[base + t]; m > 0.0f) {
            const float c = m * w;
            num = std::fma(c, in[base + t], num);
            den = den + c;
          }
        }
      }
      dsts[plane][x] = r.weight == nullptr ? num / r.area : num / den;
    }
}

#if defined(__AVX2__) && defined(__FMA__)
// Up to 24 consecutive input values held in three registers; pick(rel) returns, per lane,
// the value at offset rel (0 ... 8 n - 1) from the window's start.
struct Window {
  __m256 w0, w1, w2;
  int registers;  // 2 or 3
  void load(const float* p) {
    w0 = _mm256_loadu_ps(p);
    w1 = _mm256_loadu_ps(p + 8);
    if (registers == 3) w2 = _mm256_loadu_ps(p + 16);
  }
  __m256 pick(__m256i rel) const {
    __m256 v =
        _mm256_blendv_ps(_mm256_permutevar8x32_ps(w0, rel), _mm256_permutevar8x32_ps(w1, rel),
                         _mm256_castsi256_ps(_mm256_cmpgt_epi32(rel, _mm256_set1_epi32(7))));
    if (registers == 3)
      v = _mm256_blendv_ps(v, _mm256_permutevar8x32_ps(w2, rel),
                           _mm256_castsi256_ps(_mm256_cmpgt_epi32(rel, _mm256_set1_epi32(15))));
    return v;
  }
};

// Eight consecutive values of input row `row` from first[l] + t on for each lane l, transposed
// so that out[j] holds value t + j of every lane. Values at or past the row's end are not read
// (they come as 0; the caller masks every tap past a lane's count).
inline __attribute__((always_inline)) void loadTransposed(const float* row, const int* first, int t,
                                                          int inWidth, __m256 out[8]) {
  const __m256i offsets = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  for (int l = 0; l < 8; ++l) {
    const int start = first[l] + t;
    if (start + 8 <= inWidth) {
      out[l] = _mm256_loadu_ps(row + start);
    } else {
      const __m256i inside = _mm256_cmpgt_epi32(_mm256_set1_epi32(inWidth - start), offsets);
      out[l] = start < inWidth ? _mm256_maskload_ps(row + start, inside) : _mm256_setzero_ps();
    }
  }
  const __m256 t0 = _mm256_unpacklo_ps(out[0], out[1]), t1 = _mm256_unpackhi_ps(out[0], out[1]);
  const __m256 t2 = _mm256_unpacklo_ps(out[2], out[3]), t3 = _mm256_unpackhi_ps(out[2], out[3]);
  const __m256 t4 = _mm256_unpacklo_ps(out[4], out[5]), t5 = _mm256_unpackhi_ps(out[4], out[5]);
  const __m256 t6 = _mm256_unpacklo_ps(out[6], out[7]), t7 = _mm256_unpackhi_ps(out[6], out[7]);
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 s2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 s4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 s6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
  out[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
  out[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
  out[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
  out[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
  out[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
  out[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
  out[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
  out[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// Eight outputs per block, each lane running its own chain in the scalar order (rows outer,
// taps inner); a tap past a lane's count leaves that lane unchanged. Input row by input row
// the chains of all blocks of the output row advance together (sums kept in `acc`), so that
// the blocks' independent chains overlap. Where a block's eight footprints lie within 24
// consecutive values of the input row, those are loaded once per input row and distributed by
// permutes; otherwise each lane's next eight values are loaded and transposed once per eight
// taps (a gather per tap costs several times that). Nothing outside the input is read.
// Returns the first output left for the scalar loop.
template <bool kWeighted, int kPlanes>
int reduceRowVector(const Reduction& r, int y, int xEnd, float* const* dsts) {
  const AxisTaps &cx = r.cx, &cy = r.cy;
  const int j0 = cy.first[y], nj = cy.count[y];
  const int blocks = xEnd / 8;
  constexpr int planes = kPlanes;
  const float* weight = r.weight;
  const int* first = cx.first.data();
  const int* valid = cx.valid.data();
  const float* lead = cx.lead.data();
  const float* tail = cx.tail.data();
  const float* both = cx.both.data();
  const int* blockTaps = r.blockTaps.data();
  const size_t stride = size_t(cx.outputs);  // between taps t and t + 1 in the tables
  const __m256 zero = _mm256_setzero_ps();
  // Per block: eight sums of each plane, then (weighted) eight denominators.
  const size_t accStride = size_t(8) * size_t(planes + 1);
  thread_local std::vector<float> accBuffer;
  accBuffer.resize(size_t(blocks) * accStride);
  float* acc = accBuffer.data();
  auto loadInt = [](const int* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  };
  for (int k = 0; k < nj; ++k) {
    const int rowStart = (j0 + k) * r.inPitch;
    const __m256 a = _mm256_set1_ps(cy.lead[cy.at(y, k)]);
    const __m256 rr = _mm256_set1_ps(cy.tail[cy.at(y, k)]);
    const bool plainRow = cy.plain(y, k);
    for (int b = 0; b < blocks; ++b) {
      const int x = 8 * b;
      const int taps = blockTaps[b];
      const int base = first[x];
      const int span = first[x + 7] + taps - base;  // first[] does not decrease along x
      Window weights{zero, zero, zero, span <= 16 ? 2 : 3};
      Window values[kPlanes];
      for (Window& v : values) v = weights;
      const bool windowed = span <= 24 && base + 8 * weights.registers <= r.inWidth;
      if (windowed) {
        for (int plane = 0; plane < planes; ++plane)
          values[plane].load(r.in[plane] + rowStart + base);
        if (kWeighted) weights.load(weight + rowStart + base);
      }
      // Taps t & ~7 ... of every lane, when not windowed.
      __m256 spanValues[kPlanes][8], spanWeights[8];
      const __m256i relFirst = _mm256_sub_epi32(loadInt(first + x), _mm256_set1_epi32(base));
      float* sums = acc + size_t(b) * accStride;
      __m256 num[kPlanes];
      for (int plane = 0; plane < planes; ++plane)
        num[plane] = k == 0 ? zero : _mm256_loadu_ps(sums + 8 * plane);
      __m256 den = k == 0 || !kWeighted ? zero : _mm256_loadu_ps(sums + 8 * planes);
      for (int t = 0; t < taps; ++t) {
        if (!windowed && (t & 7) == 0) {
          for (int plane = 0; plane < planes; ++plane)
            loadTransposed(r.in[plane] + rowStart, first + x, t, r.inWidth, spanValues[plane]);
          if (kWeighted) loadTransposed(weight + rowStart, first + x, t, r.inWidth, spanWeights);
        }
        const size_t at = size_t(t) * stride + size_t(x);
        const __m256 ok = _mm256_castsi256_ps(loadInt(valid + at));
        const __m256i rel = _mm256_add_epi32(relFirst, _mm256_set1_epi32(t));
        const __m256 w =
            plainRow
                ? _mm256_loadu_ps(both + at)
                : _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(a, _mm256_loadu_ps(lead + at)), rr),
                                _mm256_loadu_ps(tail + at));
        auto inValue = [&](int plane) {
          return windowed ? values[plane].pick(rel) : spanValues[plane][t & 7];
        };
        if (!kWeighted) {
          // A lane past its count adds w * 0 (w is finite), which leaves its sum unchanged:
          // the sum starts at +0 and never becomes -0.
          for (int plane = 0; plane < planes; ++plane)
            num[plane] = _mm256_fmadd_ps(w, _mm256_and_ps(inValue(plane), ok), num[plane]);
        } else {
          const __m256 m = windowed ? weights.pick(rel) : spanWeights[t & 7];
          const __m256 take = _mm256_and_ps(ok, _mm256_cmp_ps(m, zero, _CMP_GT_OQ));
          // Lanes that do not take the pixel add 0 * 0 and 0 (sums start at +0).
          const __m256 c = _mm256_and_ps(_mm256_mul_ps(m, w), take);
          for (int plane = 0; plane < planes; ++plane)
            num[plane] = _mm256_fmadd_ps(c, _mm256_and_ps(inValue(plane), take), num[plane]);
          den = _mm256_add_ps(den, c);
        }
      }
      for (int plane = 0; plane < planes; ++plane) _mm256_storeu_ps(sums + 8 * plane, num[plane]);
      if (kWeighted) _mm256_storeu_ps(sums + 8 * planes, den);
    }
  }
  const __m256 area = _mm256_set1_ps(r.area);
  for (int b = 0; b < blocks; ++b) {
    const float* sums = acc + size_t(b) * accStride;
    const __m256 den = kWeighted ? _mm256_loadu_ps(sums + 8 * planes) : area;
    for (int plane = 0; plane < planes; ++plane)
      _mm256_storeu_ps(dsts[plane] + 8 * b, _mm256_div_ps(_mm256_loadu_ps(sums + 8 * plane), den));
  }
  return 8 * blocks;
}

// The plane counts a pass takes (reducedGroup splits any count into these).
template <int kPlanes>
int reduceRowVector(const Reduction& r, int y, int xEnd, float* const* dsts) {
  return r.weight == nullptr ? reduceRowVector<false, kPlanes>(r, y, xEnd, dsts)
                             : reduceRowVector<true, kPlanes>(r, y, xEnd, dsts);
}

int reduceRowVector(const Reduction& r, int y, int xEnd, float* const* dsts) {
  switch (r.planes) {
    case 1:
      return reduceRowVector<1>(r, y, xEnd, dsts);
    case 2:
      return reduceRowVector<2>(r, y, xEnd, dsts);
    case 3:
      return reduceRowVector<3>(r, y, xEnd, dsts);
    case 6:
      return reduceRowVector<6>(r, y, xEnd, dsts);
    default:
      return 0;  // reducedGroup gives no other count
  }
}
#else
int reduceRowVector(const Reduction&, int, int, float* const*) {
  return 0;
}
#endif

// Reduces `planes` (at most kMaxReducedPlanes) planes over the extent the pending launch
// configuration covers.
void downsampleRows(const float* const* in, int planes, int inHeight, int inWidth, int inPitch,
                    float* const* out, int outHeight, int outWidth, int outPitch,
                    const float* weight) {
  int columns = 0, rows = 0;
  if (!trl::gpu::takeCoveredExtent(outWidth, outHeight, columns, rows)) return;
  const float fx = float(inWidth) / float(outWidth);
  const float fy = float(inHeight) / float(outHeight);
  const AxisTaps cx = tabulate(columns, inWidth, fx);
  const AxisTaps cy = tabulate(rows, inHeight, fy);
  Reduction r{
      in, planes, inWidth, inPitch, weight, fx * fy, cx, cy, std::vector<int>(columns / 8, 0)};
  for (int x = 0; x < columns / 8 * 8; ++x)
    r.blockTaps[x / 8] = std::max(r.blockTaps[x / 8], cx.count[x]);
  // The work grows with the footprint, not with the output: a coarse level reads all of the
  // input through few outputs.
  const long taps = long(rows) * columns * cx.maxTaps * cy.maxTaps * planes;
  trl::gpu::forEachRow(rows, taps, [&](int y) {
    float* dsts[kMaxReducedPlanes];
    for (int plane = 0; plane < planes; ++plane) dsts[plane] = out[plane] + y * outPitch;
    reduceRowScalar(r, y, reduceRowVector(r, y, columns, dsts), columns, dsts);
  });
}

void downsampleRows(const float* in, int inHeight, int inWidth, int inPitch, float* out,
                    int outHeight, int outWidth, int outPitch, const float* weight) {
  downsampleRows(&in, 1, inHeight, inWidth, inPitch, &out, outHeight, outWidth, outPitch, weight);
}

// ---- Enlargement ---------------------------------------------------------------------------

TRELL_HD inline void interpolatePixel(int x, int y, float* out, int height, int width, int pitch,
                                      float scale, const textureReference& tex) {
  if (x >= width || y >= height) return;
  out[y * pitch + x] = tex2D(tex, float(x) / scale + 0.5f, float(y) / scale + 0.5f);
}

// One axis of the enlargement: the clamped neighbours and the weights of output position o,
// formed as the linear fetch at o / scale + 0.5 forms them.
struct LinearTaps {
  std::vector<int> i0, i1;
  std::vector<float> w0, w1;  // 1 - alpha, alpha
};

LinearTaps tabulateLinear(int outputs, int inSize, float scale) {
  LinearTaps t;
  t.i0.resize(outputs);
  t.i1.resize(outputs);
  t.w0.resize(outputs);
  t.w1.resize(outputs);
  for (int o = 0; o < outputs; ++o) {
    const float xb = (float(o) / scale + 0.5f) - 0.5f;
    const float fi = std::floor(xb);
    const float alpha = xb - fi;
    t.i0[o] = trl::gpu::clampTexelIndex(fi, inSize);
    t.i1[o] = trl::gpu::clampTexelIndex(fi + 1.0f, inSize);
    t.w0[o] = 1.0f - alpha;
    t.w1[o] = alpha;
  }
  return t;
}

bool overlaps(const float* a, size_t aCount, const float* b, size_t bCount) {
  const auto pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
  return pa < pb + bCount * sizeof(float) && pb < pa + aCount * sizeof(float);
}

// Elements a plane of rows x width with row stride pitch spans (0 if empty).
size_t planeSpan(int rows, int width, int pitch) {
  if (rows <= 0 || width <= 0) return 0;
  return size_t(rows - 1) * size_t(pitch) + size_t(width);
}

}  // namespace

// ---- Exported entries ----------------------------------------------------------------------

void downsample(float* in, int inHeight, int inWidth, int inPitch, float* out, int outHeight,
                int outWidth, int outPitch, float* weight) {
  if (cudaConfigureCall(pixelGrid(outWidth, outHeight), pixelBlock()) != cudaSuccess) return;
  if (weight != nullptr)
    downsample_kernel(in, inHeight, inWidth, inPitch, out, outHeight, outWidth, outPitch, weight,
                      1);
  else
    downsample_kernel(in, inHeight, inWidth, inPitch, out, outHeight, outWidth, outPitch, 1);
}

void downsample_kernel(float* in, int inHeight, int inWidth, int inPitch, float* out, int outHeight,
                       int outWidth, int outPitch, int) {
  if (!hostFastPaths())
    return trl::gpu::downsamplePixelwise_kernel(in, inHeight, inWidth, inPitch, out, outHeight,
                                                outWidth, outPitch);
  downsampleRows(in, inHeight, inWidth, inPitch, out, outHeight, outWidth, outPitch, nullptr);
}

void downsample_kernel(float* in, int inHeight, int inWidth, int inPitch, float* out, int outHeight,
                       int outWidth, int outPitch, float* weight, int) {
  if (!hostFastPaths())
    return trl::gpu::downsamplePixelwise_kernel(in, inHeight, inWidth, inPitch, out, outHeight,
                                                outWidth, outPitch, weight);
  downsampleRows(in, inHeight, inWidth, inPitch, out, outHeight, outWidth, outPitch, weight);
}

void trl::gpu::downsamplePlanes(float* const* in, int count, int inHeight, int inWidth, int inPitch,
                                float* const* out, int outHeight, int outWidth, int outPitch,
                                float* weight) {
  if (!hostFastPaths()) {
    for (int k = 0; k < count; ++k)
      downsample(in[k], inHeight, inWidth, inPitch, out[k], outHeight, outWidth, outPitch, weight);
  } else {
    for (int first = 0; first < count;) {
      if (cudaConfigureCall(pixelGrid(outWidth, outHeight), pixelBlock()) != cudaSuccess) return;
      const int group = reducedGroup(count - first);
      downsampleRows(in + first, group, inHeight, inWidth, inPitch, out + first, outHeight,
                     outWidth, outPitch, weight);
      first += group;
    }
  }
}

void interpolate_kernel(float* out, int height, int width, int pitch, int, int, int, float scale) {
  const TextureHandle tex = launchTexture(tex_im);  // the launching thread's
  launchPixels([=] TRELL_HD(int x, int y) {
    interpolatePixel(x, y, out, height, width, pitch, scale, *tex);
  });
}

void gInterpolate(float* out, int height, int width, int pitch, float* in, int inHeight,
                  int inWidth, int inPitch, float scale) {
  // Reading the source plane directly gives the fetch's values without the array copy.
  // Where the texture path would fail (bad extents, a source outside device memory) or
  // where out overlaps the source (the copy makes that safe), and without the host's fast
  // paths, it runs instead.
  const size_t inSpan = planeSpan(inHeight, inWidth, inPitch);
  const bool direct = hostFastPaths() && inWidth > 0 && inHeight > 0 && inWidth <= inPitch &&
                      isDeviceRange(in, inSpan * sizeof(float)) &&
                      !overlaps(out, planeSpan(height, width, pitch), in, inSpan);
  if (!direct) {
    trl::gpu::gInterpolateTexture(out, height, width, pitch, in, inHeight, inWidth, inPitch, scale);
    return;
  }
  trl::gpu::setLinearClamp(tex_im);
  if (cudaConfigureCall(pixelGrid(width, height), pixelBlock()) == cudaSuccess)
    trl::gpu::interpolateDirect_kernel(out, height, width, pitch, in, inHeight, inWidth, inPitch,
                                       scale);
  cudaThreadSynchronize();
  CUT_CHECK_ERROR("Inteprolation");
  cudaUnbindTexture(tex_im);
}

void downsampleCPU(float* in, int height, int width, float* out, int outHeight, int outWidth,
                   int channels) {
  if (height <= 0 || width <= 0 || outHeight <= 0 || outWidth <= 0 || channels <= 0) return;
  // Integral of src over each target interval of length n / m source pixels, handing out
  // each source pixel's unit length with a running remainder: take = min(share still to
  // fill, part of the pixel not yet handed out).
  auto sweep = [](const float* src, size_t srcStride, int n, float* dst, size_t dstStride, int m) {
    for (int t = 0; t < m; ++t) dst[size_t(t) * dstStride] = 0.0f;
    const float f = float(n) / float(m);
    float r = f, c = 1.0f;
    for (int s = 0, t = 0; s < n && t < m;) {
      const float take = std::min(r, c);
      dst[size_t(t) * dstStride] += src[size_t(s) * srcStride] * take;
      r -= take;
      c -= take;
      if (c <= 0.0f) {
        ++s;
        c = 1.0f;
      }
      if (r <= 0.0f) {
        ++t;
        r = f;
      }
    }
  };
  const size_t inPlane = size_t(height) * size_t(width);
  const size_t outPlane = size_t(outHeight) * size_t(outWidth);
  const float toMean = float(outPlane) / float(inPlane);
  std::vector<float> rows(size_t(height) * size_t(outWidth));
  for (int z = 0; z < channels; ++z) {
    const float* src = in + size_t(z) * inPlane;
    float* dst = out + size_t(z) * outPlane;
    for (int y = 0; y < height; ++y)
      sweep(src + size_t(y) * width, 1, width, rows.data() + size_t(y) * outWidth, 1, outWidth);
    for (int x = 0; x < outWidth; ++x)
      sweep(rows.data() + x, size_t(outWidth), height, dst + x, size_t(outWidth), outHeight);
    for (size_t k = 0; k < outPlane; ++k) dst[k] *= toMean;
  }
}

namespace trl::gpu {

void downsamplePixelwise_kernel(float* in, int inHeight, int inWidth, int inPitch, float* out,
                                int outHeight, int outWidth, int outPitch) {
  launchPixels([=] TRELL_HD(int x, int y) {
    downsamplePixel(x, y, in, inHeight, inWidth, inPitch, out, outHeight, outWidth, outPitch);
  });
}

void downsamplePixelwise_kernel(float* in, int inHeight, int inWidth, int inPitch, float* out,
                                int outHeight, int outWidth, int outPitch, float* weight) {
  launchPixels([=] TRELL_HD(int x, int y) {
    downsampleWeightedPixel(x, y, in, inHeight, inWidth, inPitch, out, outHeight, outWidth,
                            outPitch, weight);
  });
}

void gInterpolateTexture(float* out, int height, int width, int pitch, float* in, int inHeight,
                         int inWidth, int inPitch, float scale) {
  cudaChannelFormatDesc desc = cudaCreateChannelDesc(32, 0, 0, 0, cudaChannelFormatKindFloat);
  cudaArray* array = nullptr;
  CUDA_SAFE_CALL(cudaMallocArray(&array, &desc, size_t(inWidth), size_t(inHeight)));
  setLinearClamp(tex_im);
  cudaChannelFormatDesc arrayDesc;
  if (cudaGetChannelDesc(&arrayDesc, array) == cudaSuccess)
    cudaBindTextureToArray(tex_im, array, arrayDesc);
  CUDA_SAFE_CALL(cudaMemcpy2DToArray(array, 0, 0, in, size_t(inPitch) * sizeof(float),
                                     size_t(inWidth) * sizeof(float), size_t(inHeight),
                                     cudaMemcpyDeviceToDevice));
  if (cudaConfigureCall(pixelGrid(width, height), pixelBlock()) == cudaSuccess)
    interpolate_kernel(out, height, width, pitch, inHeight, inWidth, inPitch, scale);
  cudaThreadSynchronize();
  CUT_CHECK_ERROR("Inteprolation");
  cudaUnbindTexture(tex_im);
  CUDA_SAFE_CALL(cudaFreeArray(array));
}

void interpolateDirect_kernel(float* out, int height, int width, int pitch, const float* in,
                              int inHeight, int inWidth, int inPitch, float scale) {
  int columns = 0, rows = 0;
  if (!takeCoveredExtent(width, height, columns, rows)) return;
  const LinearTaps tx = tabulateLinear(columns, inWidth, scale);
  const LinearTaps ty = tabulateLinear(rows, inHeight, scale);
  forEachRow(rows, long(rows) * columns, [&](int y) {
    const float* r0 = in + size_t(ty.i0[y]) * size_t(inPitch);
    const float* r1 = in + size_t(ty.i1[y]) * size_t(inPitch);
    const float b0 = ty.w0[y], b1 = ty.w1[y];
    float* dst = out + y * pitch;
    int x = 0;
#if defined(__AVX2__)
    // Eight outputs at once, the same products and sums per lane.
    const __m256 vb0 = _mm256_set1_ps(b0), vb1 = _mm256_set1_ps(b1);
    for (; x + 8 <= columns; x += 8) {
      const __m256 a0 = _mm256_loadu_ps(&tx.w0[x]), a1 = _mm256_loadu_ps(&tx.w1[x]);
      const __m256i i0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&tx.i0[x]));
      const __m256i i1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&tx.i1[x]));
      __m256 s = _mm256_mul_ps(_mm256_mul_ps(a0, vb0), _mm256_i32gather_ps(r0, i0, 4));
      s = _mm256_add_ps(s, _mm256_mul_ps(_mm256_mul_ps(a1, vb0), _mm256_i32gather_ps(r0, i1, 4)));
      s = _mm256_add_ps(s, _mm256_mul_ps(_mm256_mul_ps(a0, vb1), _mm256_i32gather_ps(r1, i0, 4)));
      s = _mm256_add_ps(s, _mm256_mul_ps(_mm256_mul_ps(a1, vb1), _mm256_i32gather_ps(r1, i1, 4)));
      _mm256_storeu_ps(dst + x, s);
    }
#endif
    for (; x < columns; ++x) {
      const float a0 = tx.w0[x], a1 = tx.w1[x];
      const int i0 = tx.i0[x], i1 = tx.i1[x];
      // The fetch's order: (1-a)(1-b) T00 + a(1-b) T10 + (1-a) b T01 + a b T11.
      dst[x] = a0 * b0 * r0[i0] + a1 * b0 * r0[i1] + a0 * b1 * r1[i0] + a1 * b1 * r1[i1];
    }
  });
}

}  // namespace trl::gpu
