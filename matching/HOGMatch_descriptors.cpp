// Descriptor field on the device: per-channel gradient histograms, circular smoothing across
// the bins and 7 x 7 box pooling, plus the host-array wrapper.
#include "matching/HOGMatch_descriptors.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "device/device.h"
#include "gpu/Filters.h"
#include "gpu/OpticalFlowGPU_conventions.h"
#include "matching/HOGMatch_gradientRow.h"

using namespace trl::device;
using trl::matching::computeHOGPixel;
using trl::matching::zFilterPixel;

thread_local trl::device::ConstantTable<float, 1024> devFilter;

// Raw histogram: each pixel of one channel adds its gradient magnitude to the bin of its own
// orientation. Pixels with an exactly zero gradient add nothing.
void computeHOG_kernel(float* dx, float* dy, float* hist, int nbins, int height, int width,
                       int pitch) {
  launchPixels([=] TRELL_HD(int x, int y) {
    computeHOGPixel(x, y, dx, dy, hist, nbins, height, width, pitch);
  });
}

// Circular smoothing across bins. On the CPU the three-bin window of each pixel is read
// straight from the planes, bin by bin along whole rows (so the loop vectorises), with the
// same products and fused additions as zFilterPixel.
void zFilter_kernel(float* in, float* out, int nbins, float* /*taps*/, int /*filterSize*/,
                    int height, int width, int pitch) {
  const float t0 = devFilter[0], t1 = devFilter[1], t2 = devFilter[2];
  if (!hostFastPaths()) {
    launchPixels([=] TRELL_HD(int x, int y) {
      zFilterPixel(x, y, in, out, nbins, t0, t1, t2, height, width, pitch);
    });
    return;
  }
  const int plane = pitch * height;
  launchRows([=](int y, int columns) {
    if (y >= height) return;
    columns = std::min(columns, width);
    const int row = y * pitch;
    for (int k = 0; k < nbins; ++k) {
      const float* prev = in + (k == 0 ? nbins - 1 : k - 1) * plane + row;
      const float* cur = in + k * plane + row;
      const float* next = in + (k + 1 == nbins ? 0 : k + 1) * plane + row;
      float* o = out + k * plane + row;
      for (int x = 0; x < columns; ++x)
        o[x] = std::fma(t2, next[x], std::fma(t0, prev[x], t1 * cur[x]));
    }
  });
}

namespace {

// 7 x 7 box mean of each bin of `hog`, border replicated: a row pass into the bin's scratch
// plane (scratch + b * scratchStride) and a column pass back into `hog`.
void poolBins(float* hog, float* scratch, size_t scratchStride, int nbins, int height, int width,
              int pitch) {
  float box[7];
  for (float& tap : box) tap = 1.0f / 7.0f;
  const size_t planeFloats = size_t(pitch) * size_t(height);
  for (int b = 0; b < nbins; ++b) {
    float* rowPass = scratch + size_t(b) * scratchStride;
    float* hogPlane = hog + size_t(b) * planeFloats;
    gConvolveX(rowPass, hogPlane, height, width, pitch, box, 7);
    gConvolveY(hogPlane, rowPass, height, width, pitch, box, 7);
  }
  CUT_CHECK_ERROR("box filter only");
}

float* deviceFloats(size_t count) {
  float* p = nullptr;
  CUDA_SAFE_CALL(cudaMalloc(reinterpret_cast<void**>(&p), count * sizeof(float)));
  return p;
}

// The whole field in one sweep over the rows, with the arithmetic of the launch sequence:
// per row r, the central differences of every channel (the three-tap fused chain of the row
// and column filters, borders replicated), the raw bins accumulated channel after channel
// (the order of the per-channel launches into the cleared raw field), the circular smoothing
// of zFilter_kernel and the seven-tap row box, kept in a ring of the last seven rows; each
// output row is then the seven-tap column box over the ring. Nothing but `hog` is written.
class HogSweep {
 public:
  static constexpr int kBox = 7, kHalf = 3;

  HogSweep(const float* image, float* hog, int channels, int nbins, int height, int width,
           int pitch)
      : image_(image),
        hog_(hog),
        channels_(channels),
        nbins_(nbins),
        height_(height),
        width_(width),
        pitch_(pitch),
        plane_(size_t(pitch) * size_t(height)),
        scale_(nbins),
        t0_(devFilter[0]),
        t1_(devFilter[1]),
        t2_(devFilter[2]) {}

  // Output rows [y0, y1): the ring is primed with the rows above the band that the column box
  // reads, so a band's values do not depend on which other bands run or where.
  void band(int y0, int y1) {
    Scratch& s = scratch();
    int next = std::max(0, y0 - kHalf);
    for (int y = y0; y < y1; ++y) {
      for (const int last = std::min(height_ - 1, y + kHalf); next <= last; ++next) row(s, next);
      emit(s, y);
    }
  }

 private:
  struct Scratch {
    std::vector<float> padded, gx, gy, raw, smooth, ring;
    std::vector<int> bin;
  };

  Scratch& scratch() const {
    thread_local Scratch s;
    const size_t w = size_t(width_), bins = size_t(nbins_);
    s.padded.resize(w + 2);
    s.gx.resize(w);
    s.gy.resize(w);
    s.bin.resize(w);
    s.raw.resize(bins * w);
    s.smooth.resize(bins * (w + 2 * kHalf));
    s.ring.resize(size_t(kBox) * bins * w);
    return s;
  }

  int clampRow(int r) const { return std::min(std::max(r, 0), height_ - 1); }
  float* ringRow(Scratch& s, int r, int b) const {
    return s.ring.data() + (size_t(r % kBox) * size_t(nbins_) + size_t(b)) * size_t(width_);
  }

  // Histogram, smoothing and row box of image row r, into ring slot r mod 7.
  void row(Scratch& s, int r) const {
    const int w = width_;
    float* __restrict raw = s.raw.data();
    std::fill(s.raw.begin(), s.raw.end(), 0.0f);
    float* __restrict gx = s.gx.data();
    float* __restrict gy = s.gy.data();
    int* __restrict bin = s.bin.data();
    float* __restrict padded = s.padded.data();
    for (int c = 0; c < channels_; ++c) {
      const float* channel = image_ + size_t(c) * plane_;
      const float* __restrict mid = channel + size_t(r) * size_t(pitch_);
      const float* __restrict up = channel + size_t(clampRow(r - 1)) * size_t(pitch_);
      const float* __restrict down = channel + size_t(clampRow(r + 1)) * size_t(pitch_);
      trl::matching::gradientRow(mid, up, down, w, padded, gx, gy);
      // Candidate bins along the row (vectorised); -2 marks a zero gradient.
      for (int x = 0; x < w; ++x) {
        const int candidate = trl::matching::hogBinCandidate(gx[x], gy[x], nbins_, scale_);
        bin[x] = (gx[x] == 0.0f) & (gy[x] == 0.0f) ? -2 : candidate;
      }
      for (int x = 0; x < w; ++x) {
        if (bin[x] == -2) continue;
        const int k = bin[x] >= 0 ? bin[x] : trl::matching::hogBin(gx[x], gy[x], nbins_);
        raw[size_t(k) * w + x] += std::sqrt(gx[x] * gx[x] + gy[x] * gy[x]);
      }
    }
    const float box = 1.0f / 7.0f;
    for (int k = 0; k < nbins_; ++k) {
      const float* prev = raw + size_t(k == 0 ? nbins_ - 1 : k - 1) * w;
      const float* cur = raw + size_t(k) * w;
      const float* next = raw + size_t(k + 1 == nbins_ ? 0 : k + 1) * w;
      // Smoothed bin with three replicated samples either side, for the row box.
      float* __restrict sm = s.smooth.data() + size_t(k) * size_t(w + 2 * kHalf);
      for (int x = 0; x < w; ++x)
        sm[x + kHalf] = std::fma(t2_, next[x], std::fma(t0_, prev[x], t1_ * cur[x]));
      for (int i = 0; i < kHalf; ++i) {
        sm[i] = sm[kHalf];
        sm[w + kHalf + i] = sm[w + kHalf - 1];
      }
      float* __restrict o = ringRow(s, r, k);
      for (int x = 0; x < w; ++x) {
        float acc = std::fma(box, sm[x], 0.0f);
        acc = std::fma(box, sm[x + 1], acc);
        acc = std::fma(box, sm[x + 2], acc);
        acc = std::fma(box, sm[x + 3], acc);
        acc = std::fma(box, sm[x + 4], acc);
        acc = std::fma(box, sm[x + 5], acc);
        o[x] = std::fma(box, sm[x + 6], acc);
      }
    }
  }

  // Column box of output row y from the ring rows y - 3 ... y + 3 (clamped to the image).
  void emit(Scratch& s, int y) const {
    const float box = 1.0f / 7.0f;
    for (int k = 0; k < nbins_; ++k) {
      const float* __restrict r0 = ringRow(s, clampRow(y - 3), k);
      const float* __restrict r1 = ringRow(s, clampRow(y - 2), k);
      const float* __restrict r2 = ringRow(s, clampRow(y - 1), k);
      const float* __restrict r3 = ringRow(s, y, k);
      const float* __restrict r4 = ringRow(s, clampRow(y + 1), k);
      const float* __restrict r5 = ringRow(s, clampRow(y + 2), k);
      const float* __restrict r6 = ringRow(s, clampRow(y + 3), k);
      float* __restrict o = hog_ + size_t(k) * plane_ + size_t(y) * size_t(pitch_);
      for (int x = 0; x < width_; ++x) {
        float acc = std::fma(box, r0[x], 0.0f);
        acc = std::fma(box, r1[x], acc);
        acc = std::fma(box, r2[x], acc);
        acc = std::fma(box, r3[x], acc);
        acc = std::fma(box, r4[x], acc);
        acc = std::fma(box, r5[x], acc);
        o[x] = std::fma(box, r6[x], acc);
      }
    }
  }

  const float* image_;
  float* hog_;
  const int channels_, nbins_, height_, width_, pitch_;
  const size_t plane_;
  const trl::matching::HogBinScale scale_;
  const float t0_, t1_, t2_;
};

// Rows per band of the sweep. Each band re-derives the three rows above it, so bands are not
// made smaller than this; the bands are handed out dynamically, which keeps a descheduled
// worker from holding up the rest.
constexpr int kSweepBandRows = 16;

void sweepHog(const float* image, float* hog, int channels, int nbins, int height, int width,
              int pitch) {
  if (width <= 0 || height <= 0) return;
  HogSweep sweep(image, hog, channels, nbins, height, width, pitch);
  const int bands = (height + kSweepBandRows - 1) / kSweepBandRows;
  const bool parallel = size_t(width) * size_t(height) >= trl::device::kInlineThreadLimit;
  trl::device::parallelFor(bands, parallel ? 1 : bands, [&](long band) {
    sweep.band(int(band) * kSweepBandRows, std::min(height, int(band + 1) * kSweepBandRows));
  });
}

}  // namespace

// The launch sequence of the device code: a cleared raw field shared by the channels, per
// channel the derivative passes and computeHOG_kernel, the circular smoothing into hog, then
// the box pooling with the raw planes as the row pass.
void trl::matching::gComputeHOGReference(float* image, float* hog, int channels, int nbins,
                                         int height, int width, int pitch) {
  if (nbins < 1) return;
  const size_t planeFloats = size_t(pitch) * size_t(height);
  float* dx = deviceFloats(planeFloats);
  float* dy = deviceFloats(planeFloats);
  float* raw = deviceFloats(planeFloats * nbins);
  CUDA_SAFE_CALL(cudaMemset(raw, 0, planeFloats * nbins * sizeof(float)));
  float gradientTaps[3] = {-0.5f, 0.0f, 0.5f};
  for (int c = 0; c < channels; ++c) {
    float* channel = image + size_t(c) * planeFloats;
    gConvolveX(dx, channel, height, width, pitch, gradientTaps, 3);
    gConvolveY(dy, channel, height, width, pitch, gradientTaps, 3);
    if (cudaConfigureCall(pixelGrid(width, height), pixelBlock()) == cudaSuccess)
      computeHOG_kernel(dx, dy, raw, nbins, height, width, pitch);
  }
  CUT_CHECK_ERROR("compute hog only");
  float orientationTaps[3] = {kOrientationTaps[0], kOrientationTaps[1], kOrientationTaps[2]};
  CUDA_SAFE_CALL(cudaMemcpyToSymbol(devFilter, orientationTaps, sizeof(orientationTaps)));
  if (cudaConfigureCall(pixelGrid(width, height), pixelBlock(), 3 * 256 * sizeof(float)) ==
      cudaSuccess)
    zFilter_kernel(raw, hog, nbins, orientationTaps, 3, height, width, pitch);
  CUT_CHECK_ERROR("zfilter hog only");
  poolBins(hog, raw, planeFloats, nbins, height, width, pitch);
  CUDA_SAFE_CALL(cudaFree(dx));
  CUDA_SAFE_CALL(cudaFree(dy));
  CUDA_SAFE_CALL(cudaFree(raw));
}

// Same values as gComputeHOGReference, from one sweep over the rows (HogSweep) that reads the
// image and writes the field and nothing else: no scratch planes, no passes over memory in
// between.
void gComputeHOG(float* image, float* hog, int channels, int nbins, int height, int width,
                 int pitch) {
  // Without bins there is no field to fill (and no plane to add a gradient to).
  if (nbins < 1) return;
  if (!hostFastPaths())
    return trl::matching::gComputeHOGReference(image, hog, channels, nbins, height, width, pitch);
  CUT_CHECK_ERROR("compute hog only");
  float orientationTaps[3] = {kOrientationTaps[0], kOrientationTaps[1], kOrientationTaps[2]};
  CUDA_SAFE_CALL(cudaMemcpyToSymbol(devFilter, orientationTaps, sizeof(orientationTaps)));
  sweepHog(image, hog, channels, nbins, height, width, pitch);
  CUT_CHECK_ERROR("box filter only");
}

void ComputeHOGGPU(float* image, float* hog, int channels, int width, int height) {
  constexpr int kBins = 15;
  const size_t rowBytes = size_t(width) * sizeof(float);
  float* dImage = nullptr;
  float* dHog = nullptr;
  size_t pitchBytes = 0;
  CUDA_SAFE_CALL(cudaMallocPitch(reinterpret_cast<void**>(&dImage), &pitchBytes, rowBytes,
                                 size_t(channels) * height));
  CUDA_SAFE_CALL(cudaMallocPitch(reinterpret_cast<void**>(&dHog), &pitchBytes, rowBytes,
                                 size_t(kBins) * height));
  CUDA_SAFE_CALL(cudaMemcpy2D(dImage, pitchBytes, image, rowBytes, rowBytes,
                              size_t(channels) * height, cudaMemcpyHostToDevice));
  CUDA_SAFE_CALL(cudaMemset(dHog, 0, pitchBytes * kBins * height));
  gComputeHOG(dImage, dHog, channels, kBins, height, width, int(pitchBytes / sizeof(float)));
  std::printf("hog end\n");
  CUDA_SAFE_CALL(cudaMemcpy2D(hog, rowBytes, dHog, pitchBytes, rowBytes, size_t(kBins) * height,
                              cudaMemcpyDeviceToHost));
  CUDA_SAFE_CALL(cudaFree(dImage));
  CUDA_SAFE_CALL(cudaFree(dHog));
}
