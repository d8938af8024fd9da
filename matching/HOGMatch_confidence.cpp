// Confidence map, descriptor energy, plane sums and the host box mean of the matching unit.
#include "matching/HOGMatch_confidence.h"

#include "matching/HOGMatch_gradientRow.h"

#if defined(__AVX__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "device/buffer.h"
#include "device/device.h"
#include "device/parallel.h"
#include "gpu/Filters.h"
#include "gpu/OpticalFlowGPU_conventions.h"

using namespace trl::device;

namespace {

// Threads (and tempStore entries) of one row-sum block.
constexpr int kSumThreads = 256;

// Structure-tensor entries summed over the channels (fused multiply-add chains from 0) and
// the gradient magnitude of the unsmoothed sums.
TRELL_HD inline void sqrAddMagPixel(int x, int y, const float* dX, const float* dY, float* Jxx,
                                    float* Jxy, float* Jyy, float* mag, int height, int width,
                                    int pitch, int channels) {
  if (x >= width || y >= height) return;
  const int i = y * pitch + x;
  const int plane = pitch * height;
  float xx = 0.0f, xy = 0.0f, yy = 0.0f;
  for (int c = 0; c < channels; ++c) {
    const float dx = dX[c * plane + i], dy = dY[c * plane + i];
    xx = std::fma(dx, dx, xx);
    xy = std::fma(dx, dy, xy);
    yy = std::fma(dy, dy, yy);
  }
  Jxx[i] = xx;
  Jxy[i] = xy;
  Jyy[i] = yy;
  mag[i] = std::sqrt(xx + yy);
}

// mag times the smaller eigenvalue m - sqrt(m^2 - det) of ((a, b), (b, d)), all in float.
// m^2 - det equals ((a - d) / 2)^2 + b^2 >= 0; rounding can take it just below zero for a
// nearly isotropic tensor, where the root is then taken of 0 (both eigenvalues m) instead of
// producing a NaN that would poison the image's mean confidence. NaN inputs stay NaN.
TRELL_HD inline float confidenceValue(float a, float b, float d, float mag) {
  const float m = (a + d) * 0.5f;
  const float det = a * d - b * b;
  float discriminant = m * m - det;
  if (discriminant < 0.0f) discriminant = 0.0f;
  const float lambda = m - std::sqrt(discriminant);
  return mag * lambda;
}

TRELL_HD inline void confidencePixel(int x, int y, const float* Jxx, const float* Jxy,
                                     const float* Jyy, const float* mag, float* conf, int height,
                                     int width, int pitch) {
  if (x >= width || y >= height) return;
  const int i = y * pitch + x;
  conf[i] = confidenceValue(Jxx[i], Jxy[i], Jyy[i], mag[i]);
}

// Row r = blockIdx.x: thread t sums the row's samples t, t + 256, ... in order into
// tempStore[t] (0 for t >= width); a tree with strides 128 ... 2 and a final
// tempStore[0] + tempStore[1] gives the row sum. The strided sums are formed chunk by chunk
// of 256 samples, which adds in the same order for every thread.
TRELL_HD inline void sumRowBlock(int r, float* tempStore, const float* plane, float* rowSums,
                                 int height, int width, int pitch) {
  if (r >= height) return;
  const float* row = plane + r * pitch;
  for (int t = 0; t < kSumThreads; ++t) tempStore[t] = 0.0f;
  for (int x0 = 0; x0 < width; x0 += kSumThreads) {
    // (Not std::min: its reference parameters would need the constant in device memory.)
    const int n = width - x0 < kSumThreads ? width - x0 : kSumThreads;
    for (int t = 0; t < n; ++t) tempStore[t] += row[x0 + t];
  }
  for (int s = kSumThreads / 2; s >= 2; s >>= 1)
    for (int t = 0; t < s; ++t) tempStore[t] = tempStore[t] + tempStore[t + s];
  rowSums[r] = tempStore[0] + tempStore[1];
}

// Pitched device copy of a packed host stack of `rows` rows of `width` floats.
float* uploadPacked(const float* host, int width, size_t rows, size_t& pitchBytes) {
  const size_t rowBytes = size_t(width) * sizeof(float);
  float* device = nullptr;
  CUDA_SAFE_CALL(cudaMallocPitch(reinterpret_cast<void**>(&device), &pitchBytes, rowBytes, rows));
  CUDA_SAFE_CALL(
      cudaMemcpy2D(device, pitchBytes, host, rowBytes, rowBytes, rows, cudaMemcpyHostToDevice));
  return device;
}

}  // namespace

void sqrAddMag_kernel(float* dX, float* dY, float* Jxx, float* Jxy, float* Jyy, float* mag,
                      int height, int width, int pitch, int channels) {
  launchPixels([=] TRELL_HD(int x, int y) {
    sqrAddMagPixel(x, y, dX, dY, Jxx, Jxy, Jyy, mag, height, width, pitch, channels);
  });
}

void computeConfidence_kernel(float* Jxx, float* Jxy, float* Jyy, float* mag, float* conf,
                              int height, int width, int pitch) {
  launchPixels([=] TRELL_HD(int x, int y) {
    confidencePixel(x, y, Jxx, Jxy, Jyy, mag, conf, height, width, pitch);
  });
}

// Row-wise on the CPU: each covered row accumulates the bins in bin order from 0, as
// energyPixel does, along the whole row (so the loop vectorises). Bands of rows are
// handed out dynamically, so that a descheduled worker does not hold up the rest.
void computeEnergy_kernel(float* hog, float* energy, int height, int width, int pitch, int nbins) {
  if (!hostFastPaths()) {
    launchPixels([=] TRELL_HD(int x, int y) {
      trl::matching::energyPixel(x, y, hog, energy, height, width, pitch, nbins);
    });
    return;
  }
  LaunchConfig c;
  if (!takeLaunchConfig(c)) return;
  const int columns = std::min(width, int(c.grid.x * c.block.x));
  const int rows = std::min(height, int(c.grid.y * c.block.y));
  if (columns <= 0 || rows <= 0) return;
  const size_t plane = size_t(pitch) * size_t(height);
  constexpr int kBandRows = 8;
  const int bands = (rows + kBandRows - 1) / kBandRows;
  const bool parallel = size_t(columns) * size_t(rows) >= kInlineThreadLimit;
  parallelFor(bands, parallel ? 1 : bands, [&](long band) {
    for (int y = int(band) * kBandRows; y < std::min(rows, int(band + 1) * kBandRows); ++y) {
      float* __restrict e = energy + size_t(y) * size_t(pitch);
      std::fill(e, e + columns, 0.0f);
      for (int b = 0; b < nbins; ++b) {
        const float* __restrict h = hog + size_t(b) * plane + size_t(y) * size_t(pitch);
        for (int x = 0; x < columns; ++x) e[x] += h[x];
      }
    }
  });
}

// A row sum is a few hundred additions: waking the pool costs more than it saves until the
// plane is large, so the blocks run on the calling thread below this many samples. Blocks are
// independent, so where they run does not change a value.
constexpr size_t kParallelSumSamples = size_t(1) << 22;

void compute2DSum_kernel(float* plane, float* rowSums, int height, int width, int pitch) {
  if (!hostFastPaths()) {
    // The block's first thread sums the block's row (the order sumRowBlock fixes).
    launchThreads([=] TRELL_HD(const ThreadIndex& t) {
      if (t.threadIdx.x != 0 || t.threadIdx.y != 0 || t.threadIdx.z != 0) return;
      float tempStore[kSumThreads];
      sumRowBlock(int(t.blockIdx.x), tempStore, plane, rowSums, height, width, pitch);
    });
    return;
  }
  LaunchConfig c;
  if (!takeLaunchConfig(c)) return;
  const long blocks = long(c.grid.x) * c.grid.y * c.grid.z;
  const bool parallel =
      size_t(std::max(width, 0)) * size_t(std::min<long>(blocks, height)) >= kParallelSumSamples;
  parallelFor(blocks, parallel ? 16 : blocks, [&](long b) {
    float tempStore[kSumThreads];
    sumRowBlock(int(detail::blockCoordinates(c, b).x), tempStore, plane, rowSums, height, width,
                pitch);
  });
}

// The launch sequence of the device code: derivative passes per channel, tensor sums, three
// in-place Gaussian passes, eigenvalue.
void trl::matching::gComputeConfidenceReference(float* image, float* conf, int height, int width,
                                                int pitch, int channels) {
  const size_t planeBytes = size_t(pitch) * size_t(height) * sizeof(float);
  const size_t planeFloats = planeBytes / sizeof(float);
  const size_t stackBytes = planeBytes * size_t(std::max(channels, 1));
  float *dX = nullptr, *dY = nullptr, *Jxx = nullptr, *Jxy = nullptr, *Jyy = nullptr,
        *mag = nullptr;
  CUDA_SAFE_CALL(cudaMalloc(reinterpret_cast<void**>(&dX), stackBytes));
  CUDA_SAFE_CALL(cudaMalloc(reinterpret_cast<void**>(&dY), stackBytes));
  CUDA_SAFE_CALL(cudaMalloc(reinterpret_cast<void**>(&Jxx), planeBytes));
  CUDA_SAFE_CALL(cudaMalloc(reinterpret_cast<void**>(&Jxy), planeBytes));
  CUDA_SAFE_CALL(cudaMalloc(reinterpret_cast<void**>(&Jyy), planeBytes));
  CUDA_SAFE_CALL(cudaMalloc(reinterpret_cast<void**>(&mag), planeBytes));

  // Central differences of every channel, border replicated.
  float gradientTaps[3] = {-0.5f, 0.0f, 0.5f};
  for (int c = 0; c < channels; ++c) {
    const size_t offset = size_t(c) * planeFloats;
    gConvolveX(dX + offset, image + offset, height, width, pitch, gradientTaps, 3);
    gConvolveY(dY + offset, image + offset, height, width, pitch, gradientTaps, 3);
  }
  if (cudaConfigureCall(pixelGrid(width, height), pixelBlock()) == cudaSuccess)
    sqrAddMag_kernel(dX, dY, Jxx, Jxy, Jyy, mag, height, width, pitch, channels);

  // Integration scale of the structure tensor: a Gaussian of standard deviation 4.
  gGaussianFilter(Jxx, Jxx, height, width, pitch, 4.0f);
  gGaussianFilter(Jxy, Jxy, height, width, pitch, 4.0f);
  gGaussianFilter(Jyy, Jyy, height, width, pitch, 4.0f);
  if (cudaConfigureCall(pixelGrid(width, height), pixelBlock()) == cudaSuccess)
    computeConfidence_kernel(Jxx, Jxy, Jyy, mag, conf, height, width, pitch);

  CUDA_SAFE_CALL(cudaFree(dX));
  CUDA_SAFE_CALL(cudaFree(dY));
  CUDA_SAFE_CALL(cudaFree(Jxx));
  CUDA_SAFE_CALL(cudaFree(Jxy));
  CUDA_SAFE_CALL(cudaFree(Jyy));
  CUDA_SAFE_CALL(cudaFree(mag));
  CUT_CHECK_ERROR("compute conf over");
}

namespace {

// Rows of the per-pixel formulas. The scalar root may set errno, which keeps the compiler
// from vectorising it; the vector root is the same correctly rounded operation, and
// max(0, v) keeps a NaN v as the scalar test does, so the values are those of the scalar form.
void magnitudeRow(const float* xx, const float* yy, float* mag, int n) {
  int x = 0;
#if defined(__AVX__)
  for (; x + 8 <= n; x += 8)
    _mm256_storeu_ps(
        mag + x, _mm256_sqrt_ps(_mm256_add_ps(_mm256_loadu_ps(xx + x), _mm256_loadu_ps(yy + x))));
#endif
  for (; x < n; ++x) mag[x] = std::sqrt(xx[x] + yy[x]);
}

void confidenceRow(const float* a, const float* b, const float* d, const float* mag, float* conf,
                   int n) {
  int x = 0;
#if defined(__AVX__)
  const __m256 half = _mm256_set1_ps(0.5f), zero = _mm256_setzero_ps();
  for (; x + 8 <= n; x += 8) {
    const __m256 va = _mm256_loadu_ps(a + x), vb = _mm256_loadu_ps(b + x),
                 vd = _mm256_loadu_ps(d + x);
    const __m256 m = _mm256_mul_ps(_mm256_add_ps(va, vd), half);
    const __m256 det = _mm256_sub_ps(_mm256_mul_ps(va, vd), _mm256_mul_ps(vb, vb));
    const __m256 disc = _mm256_max_ps(zero, _mm256_sub_ps(_mm256_mul_ps(m, m), det));
    const __m256 lambda = _mm256_sub_ps(m, _mm256_sqrt_ps(disc));
    _mm256_storeu_ps(conf + x, _mm256_mul_ps(_mm256_loadu_ps(mag + x), lambda));
  }
#endif
  for (; x < n; ++x) conf[x] = confidenceValue(a[x], b[x], d[x], mag[x]);
}

// out[x] = sum over t of taps[t] * sources[t][x], one fused multiply-add per tap in tap order
// from 0, for x < n. Strips of 16 keep the sums in registers across the taps.
void tapRow(float* out, const float* const* sources, const float* taps, int tapCount, int n) {
  constexpr int kStrip = 16;
  int x0 = 0;
  for (; x0 + kStrip <= n; x0 += kStrip) {
    float acc[kStrip] = {};
    for (int t = 0; t < tapCount; ++t) {
      const float tap = taps[t];
      const float* __restrict src = sources[t] + x0;
      for (int i = 0; i < kStrip; ++i) acc[i] = std::fma(tap, src[i], acc[i]);
    }
    std::copy(acc, acc + kStrip, out + x0);
  }
  for (; x0 < n; ++x0) {
    float acc = 0.0f;
    for (int t = 0; t < tapCount; ++t) acc = std::fma(taps[t], sources[t][x0], acc);
    out[x0] = acc;
  }
}

// The confidence map in one sweep over the rows, with the arithmetic of the launch sequence:
// per row r, the central differences of every channel (the three-tap fused chain of the row
// and column filters, borders replicated), the tensor sums and the magnitude, and the row
// pass of the Gaussian (taps in order, fused, border replicated) of the three sums, kept in a
// ring of the last 2 * radius + 1 rows; each output row is then the column pass over the ring
// followed by the eigenvalue. Nothing but `conf` is written.
class ConfidenceSweep {
 public:
  ConfidenceSweep(const float* image, float* conf, int channels, int height, int width, int pitch,
                  const float* taps, int tapCount)
      : image_(image),
        conf_(conf),
        channels_(channels),
        height_(height),
        width_(width),
        pitch_(pitch),
        plane_(size_t(pitch) * size_t(height)),
        taps_(taps),
        tapCount_(tapCount),
        radius_(tapCount / 2) {}

  // Output rows [y0, y1); the ring is primed with the rows above the band that the column
  // pass reads, so a band's values do not depend on the other bands.
  void band(int y0, int y1) const {
    Scratch& s = scratch();
    int next = std::max(0, y0 - radius_);
    for (int y = y0; y < y1; ++y) {
      for (const int last = std::min(height_ - 1, y + radius_); next <= last; ++next) row(s, next);
      emit(s, y);
    }
  }

 private:
  static constexpr int kSums = 3;  // Jxx, Jxy, Jyy

  struct Scratch {
    std::vector<float> padded, gx, gy, sums, ring, mag, column;
    std::vector<const float*> sources;
  };

  Scratch& scratch() const {
    thread_local Scratch s;
    const size_t w = size_t(width_), slots = size_t(tapCount_);
    s.padded.resize(w + 2);
    s.gx.resize(w);
    s.gy.resize(w);
    s.sums.resize(kSums * (w + 2 * size_t(radius_)));
    s.ring.resize(slots * kSums * w);
    s.mag.resize(slots * w);
    s.column.resize(kSums * w);
    s.sources.resize(slots);
    return s;
  }

  int clampRow(int r) const { return std::min(std::max(r, 0), height_ - 1); }
  float* ringRow(Scratch& s, int r, int k) const {
    return s.ring.data() + (size_t(r % tapCount_) * kSums + size_t(k)) * size_t(width_);
  }
  float* magRow(Scratch& s, int r) const {
    return s.mag.data() + size_t(r % tapCount_) * size_t(width_);
  }

  void row(Scratch& s, int r) const {
    const int w = width_, pad = radius_;
    const size_t stride = size_t(w + 2 * pad);
    float* __restrict gx = s.gx.data();
    float* __restrict gy = s.gy.data();
    float* __restrict padded = s.padded.data();
    float* __restrict xx = s.sums.data() + pad;
    float* __restrict xy = xx + stride;
    float* __restrict yy = xy + stride;
    std::fill(xx, xx + w, 0.0f);
    std::fill(xy, xy + w, 0.0f);
    std::fill(yy, yy + w, 0.0f);
    for (int c = 0; c < channels_; ++c) {
      const float* channel = image_ + size_t(c) * plane_;
      const float* __restrict mid = channel + size_t(r) * size_t(pitch_);
      const float* __restrict up = channel + size_t(clampRow(r - 1)) * size_t(pitch_);
      const float* __restrict down = channel + size_t(clampRow(r + 1)) * size_t(pitch_);
      trl::matching::gradientRow(mid, up, down, w, padded, gx, gy);
      for (int x = 0; x < w; ++x) {
        xx[x] = std::fma(gx[x], gx[x], xx[x]);
        xy[x] = std::fma(gx[x], gy[x], xy[x]);
        yy[x] = std::fma(gy[x], gy[x], yy[x]);
      }
    }
    magnitudeRow(xx, yy, magRow(s, r), w);
    for (int k = 0; k < kSums; ++k) {
      float* __restrict p = s.sums.data() + size_t(k) * stride;
      for (int i = 0; i < pad; ++i) {
        p[i] = p[pad];
        p[pad + w + i] = p[pad + w - 1];
      }
      for (int t = 0; t < tapCount_; ++t) s.sources[size_t(t)] = p + t;
      tapRow(ringRow(s, r, k), s.sources.data(), taps_, tapCount_, w);
    }
  }

  void emit(Scratch& s, int y) const {
    const int w = width_;
    for (int k = 0; k < kSums; ++k) {
      for (int t = 0; t < tapCount_; ++t)
        s.sources[size_t(t)] = ringRow(s, clampRow(y - radius_ + t), k);
      tapRow(s.column.data() + size_t(k) * size_t(w), s.sources.data(), taps_, tapCount_, w);
    }
    confidenceRow(s.column.data(), s.column.data() + w, s.column.data() + 2 * size_t(w),
                  magRow(s, y), conf_ + size_t(y) * size_t(pitch_), w);
  }

  const float* image_;
  float* conf_;
  const int channels_, height_, width_, pitch_;
  const size_t plane_;
  const float* taps_;
  const int tapCount_, radius_;
};

// Rows per band of the sweep; each band re-derives the radius rows above it.
constexpr int kConfidenceBandRows = 32;

}  // namespace

// Same values as gComputeConfidenceReference, from one sweep over the rows
// (ConfidenceSweep): no scratch planes and no passes over memory in between.
void gComputeConfidence(float* image, float* conf, int height, int width, int pitch, int channels) {
  if (!hostFastPaths())
    return trl::matching::gComputeConfidenceReference(image, conf, height, width, pitch, channels);
  int tapCount = 0;
  const std::unique_ptr<float[]> ownedTaps(GaussianFilterCreate(4.0f, tapCount));
  float* const taps = ownedTaps.get();
  if (width > 0 && height > 0) {
    const ConfidenceSweep sweep(image, conf, channels, height, width, pitch, taps, tapCount);
    const int bands = (height + kConfidenceBandRows - 1) / kConfidenceBandRows;
    const bool parallel = size_t(width) * size_t(height) >= trl::device::kInlineThreadLimit;
    trl::device::parallelFor(bands, parallel ? 1 : bands, [&](long band) {
      sweep.band(int(band) * kConfidenceBandRows,
                 std::min(height, int(band + 1) * kConfidenceBandRows));
    });
  }
  CUT_CHECK_ERROR("compute conf over");
}

void computeConfidenceGPU(float* image, float* /*ignored*/, float* conf, int height, int width,
                          int channels) {
  const size_t rowBytes = size_t(width) * sizeof(float);
  size_t pitchBytes = 0;
  float* dImage = uploadPacked(image, width, size_t(channels) * height, pitchBytes);
  float* dConf = nullptr;
  CUDA_SAFE_CALL(cudaMallocPitch(reinterpret_cast<void**>(&dConf), &pitchBytes, rowBytes, height));
  CUDA_SAFE_CALL(cudaMemset(dConf, 0, pitchBytes * height));
  gComputeConfidence(dImage, dConf, height, width, int(pitchBytes / sizeof(float)), channels);
  CUDA_SAFE_CALL(
      cudaMemcpy2D(conf, rowBytes, dConf, pitchBytes, rowBytes, height, cudaMemcpyDeviceToHost));
  CUDA_SAFE_CALL(cudaFree(dImage));
  CUDA_SAFE_CALL(cudaFree(dConf));
}

void computeEnergy(float* hog, float* energy, int height, int width, int nbins) {
  const size_t rowBytes = size_t(width) * sizeof(float);
  size_t pitchBytes = 0;
  float* dHog = uploadPacked(hog, width, size_t(nbins) * height, pitchBytes);
  float* dEnergy = nullptr;
  CUDA_SAFE_CALL(
      cudaMallocPitch(reinterpret_cast<void**>(&dEnergy), &pitchBytes, rowBytes, height));
  if (cudaConfigureCall(pixelGrid(width, height), pixelBlock()) == cudaSuccess)
    computeEnergy_kernel(dHog, dEnergy, height, width, int(pitchBytes / sizeof(float)), nbins);
  CUDA_SAFE_CALL(cudaMemcpy2D(energy, rowBytes, dEnergy, pitchBytes, rowBytes, height,
                              cudaMemcpyDeviceToHost));
  CUT_CHECK_ERROR("energy");
  CUDA_SAFE_CALL(cudaFree(dHog));
  CUDA_SAFE_CALL(cudaFree(dEnergy));
}

float compute2DSum_step2(float* rowSums, int count) {
  if (count <= 0) return 0.0f;
  std::vector<float> host(size_t(count), 0.0f);
  CUDA_SAFE_CALL(
      cudaMemcpy(host.data(), rowSums, size_t(count) * sizeof(float), cudaMemcpyDeviceToHost));
  float total = 0.0f;
  for (float s : host) total += s;
  return total;
}

float gCompute2DSum(float* plane, int height, int width, int pitch) {
  // Owned: a stop may end the launch (device/work_context.h).
  const trl::device::DeviceBuffer rowSumPlane(size_t(std::max(height, 1)) * sizeof(float));
  float* const rowSums = rowSumPlane.floats();
  if (cudaConfigureCall(dim3(unsigned(height)), dim3(kSumThreads), kSumThreads * sizeof(float)) ==
      cudaSuccess)
    compute2DSum_kernel(plane, rowSums, height, width, pitch);
  const float total = compute2DSum_step2(rowSums, height);
  CUT_CHECK_ERROR("2dsum");
  return total;
}

float compute2DSum(float* plane, int height, int width) {
  size_t pitchBytes = 0;
  float* dPlane = uploadPacked(plane, width, size_t(height), pitchBytes);
  const float total = gCompute2DSum(dPlane, height, width, int(pitchBytes / sizeof(float)));
  CUDA_SAFE_CALL(cudaFree(dPlane));
  return total;
}

void boxFilterCPU(float* out, float* in, int height, int width, int pitch, int size) {
  const size_t rowBytes = size_t(width) * sizeof(float);
  const size_t pitchBytes = size_t(pitch) * sizeof(float);
  const size_t n = size_t(width) * size_t(height);
  std::vector<float> source(n), result(n);
  CUDA_SAFE_CALL(cudaMemcpy2D(source.data(), rowBytes, in, pitchBytes, rowBytes, height,
                              cudaMemcpyDeviceToHost));
  // A negative size gives an empty window; treat it as the identity rather than 0 / 0.
  const int r = std::max(size / 2, 0);
  trl::device::parallelFor(long(height), 1, [&](long yIndex) {
    const int y = int(yIndex);
    const int y0 = std::max(y - r, 0), y1 = std::min(y + r, height - 1);
    for (int x = 0; x < width; ++x) {
      const int x0 = std::max(x - r, 0), x1 = std::min(x + r, width - 1);
      // Window samples in row-major order, in float; divided by the number inside.
      float sum = 0.0f;
      for (int v = y0; v <= y1; ++v)
        for (int u = x0; u <= x1; ++u) sum += source[size_t(v) * width + u];
      result[size_t(y) * width + x] = sum / float((y1 - y0 + 1) * (x1 - x0 + 1));
    }
  });
  CUDA_SAFE_CALL(cudaMemcpy2D(out, pitchBytes, result.data(), rowBytes, rowBytes, height,
                              cudaMemcpyHostToDevice));
}
