// Host descriptor field, confidence map and edge strength, and the host-against-device
// diagnostics of the descriptor and the confidence.
#include "driver/trell_hostdescriptors.h"

#include <cmath>
#include <cstdio>

#include "device/parallel.h"
#include "filters/CFilter.h"
#include "filters/NFilter.h"
#include "matching/HOGMatch_confidence.h"
#include "matching/HOGMatch_descriptors.h"
#include "math/NMath.h"

namespace {

constexpr int kBins = 15;
constexpr int kPoolWidth = 7;
constexpr float kTensorSigma = 4.0f;
// Loops over fewer pixels than this stay on the calling thread.
constexpr int kParallelPixels = 1 << 14;

// dx and dy of every channel with the central difference (-0.5, 0, 0.5) and mirrored borders.
void imageGradients(const CTensor<float>& image, CTensor<float>& dx, CTensor<float>& dy) {
  const CDerivative<float> derivative(3);
  dx.resize(image.xSize(), image.ySize(), image.zSize());
  dy.resize(image.xSize(), image.ySize(), image.zSize());
  NFilter::filter(image, dx, derivative, 1, 1);
  NFilter::filter(image, dy, 1, derivative, 1);
}

// The bin of a gradient that is not exactly zero: atan2 in double, shifted by the float pi in
// double, then scaled by 15 / 2pi in float. +pi lands on 15 (or just above) and wraps to bin 0.
// A NaN gradient also goes to bin 0, so nothing is ever added outside the field.
inline int hostBin(float gx, float gy, float binScale) {
  const double theta = std::atan2(double(gy), double(gx));
  const float s = float(theta + double(NMath::Pi));
  const float q = s * binScale;
  return (q >= 0.0f && q < float(kBins)) ? int(q) : 0;
}

}  // namespace

namespace trl::driver {

void orientationTaps(float taps[3]) {
  // Radius ceil(0.8 * 1.0) = 1: three taps.
  const CSmooth<float> smooth(0.8f, 1.0f);
  for (int k = 0; k < 3; ++k) taps[k] = smooth(k);
}

void smoothOrientationBins(CTensor<float>& hog) {
  float taps[3];
  orientationTaps(taps);
  CFilter<float> filter(3, 1);
  for (int k = 0; k < 3; ++k) filter(k) = taps[k];
  CTensor<float> smoothed(hog.xSize(), hog.ySize(), hog.zSize());
  NFilter::filter(hog, smoothed, 1, 1, filter);
  hog = smoothed;

  // The mirrored z filter gave each end bin a second share of itself; hand the share of the
  // opposite end bin over instead. Tap times bin in float, the rest in double.
  const int n = hog.planeSize();
  float* bin0 = hog.plane(0);
  float* bin14 = hog.plane(kBins - 1);
  const double keep = 1.0 - double(taps[0]);
  for (int i = 0; i < n; ++i) {
    const float s0 = bin0[i], s14 = bin14[i];
    bin0[i] = float(double(taps[0] * s14) + keep * double(s0));
    bin14[i] = float(double(taps[2] * s0) + keep * double(s14));
  }
}

}  // namespace trl::driver

void computeHOG(CTensor<float>& image, CTensor<float>& hog) {
  const float binScale = float(15.0 / (2.0 * double(NMath::Pi)));
  const int width = image.xSize(), height = image.ySize(), channels = image.zSize();
  const int n = width * height;
  hog.resize(width, height, kBins);
  hog.fill(0.0f);

  CTensor<float> dx, dy;
  imageGradients(image, dx, dy);

  // Per pixel the channels add in channel order, as a channel-outer loop would.
  float* bins = hog.data();
  trl::device::parallelFor(long(height), n >= kParallelPixels ? 1 : long(height), [&](long yIndex) {
    const int y = int(yIndex);
    for (int c = 0; c < channels; ++c) {
      const float* gxRow = dx.plane(c) + y * width;
      const float* gyRow = dy.plane(c) + y * width;
      for (int x = 0; x < width; ++x) {
        const float gx = gxRow[x], gy = gyRow[x];
        if (gx == 0.0f && gy == 0.0f) continue;
        const float m = std::sqrt(gx * gx + gy * gy);
        bins[hostBin(gx, gy, binScale) * n + y * width + x] += m;
      }
    }
  });

  trl::driver::smoothOrientationBins(hog);

  CTensor<float> copy(hog);
  NFilter::boxFilterX(copy, hog, kPoolWidth);
  copy = hog;
  NFilter::boxFilterY(copy, hog, kPoolWidth);
}

void computeConfidence(CTensor<float>& image, CTensor<float>& /*ignored*/, CMatrix<float>& conf) {
  const int width = image.xSize(), height = image.ySize(), channels = image.zSize();
  const int n = width * height;
  conf.resize(width, height);

  CTensor<float> dx, dy;
  imageGradients(image, dx, dy);

  CMatrix<float> jxx(width, height, 0.0f), jyy(width, height, 0.0f), jxy(width, height, 0.0f);
  CMatrix<float> mag(width, height);
  for (int c = 0; c < channels; ++c) {
    const float* gx = dx.plane(c);
    const float* gy = dy.plane(c);
    for (int i = 0; i < n; ++i) {
      jxx[i] += gx[i] * gx[i];
      jyy[i] += gy[i] * gy[i];
      jxy[i] += gx[i] * gy[i];
    }
  }
  for (int i = 0; i < n; ++i) mag[i] = std::sqrt(jxx[i] + jyy[i]);

  for (CMatrix<float>* j : {&jxx, &jyy, &jxy}) {
    NFilter::recursiveSmoothX(*j, kTensorSigma);
    NFilter::recursiveSmoothY(*j, kTensorSigma);
  }

  for (int i = 0; i < n; ++i) {
    const float m = (jxx[i] + jyy[i]) * 0.5f;
    // q = ((a - d) / 2)^2 + b^2 >= 0 in exact arithmetic; rounding can take it just below 0
    // for a nearly isotropic tensor, whose root is then that of 0 rather than a NaN.
    float q = (m * m + jxy[i] * jxy[i]) - jxx[i] * jyy[i];
    if (q < 0.0f) q = 0.0f;
    conf[i] = float((double(m) - std::sqrt(double(q))) * double(mag[i]));
  }
}

float edgeStrength(CTensor<float>& image) {
  const int width = image.xSize(), height = image.ySize(), channels = image.zSize();
  const int n = width * height;
  CTensor<float> dx, dy;
  imageGradients(image, dx, dy);

  float gmax = 0.0f, gsum = 0.0f;
  for (int i = 0; i < n; ++i) {
    float s = 0.0f;
    for (int c = 0; c < channels; ++c) {
      const float gx = dx.plane(c)[i], gy = dy.plane(c)[i];
      s += gx * gx + gy * gy;
    }
    const float g = std::sqrt(s);
    if (g > gmax) gmax = g;
    gsum += g;
  }
  const float gmean = gsum / float(n);
  const float e = float((0.7 * double(gmax) + 0.3 * double(gmean)) / 100.0);
  return e * e;
}

namespace {

// Prints plane[y * width + x] for x, y = first ... last (rows y outer) as "%f ", a line feed
// after each row; returns the float sum in that order.
float printBlock(const float* plane, int width, int first, int last) {
  float sum = 0.0f;
  for (int y = first; y <= last; ++y) {
    for (int x = first; x <= last; ++x) {
      const float v = plane[y * width + x];
      std::printf("%f ", v);
      sum += v;
    }
    std::printf("\n");
  }
  return sum;
}

}  // namespace

void HOGCheck(CTensor<float> image) {
  const int width = image.xSize(), height = image.ySize();
  CTensor<float> host;
  computeHOG(image, host);
  CTensor<float> device(width, height, kBins);
  ComputeHOGGPU(image.data(), device.data(), image.zSize(), width, height);

  constexpr int kPixel = 108;
  if (width > kPixel && height > kPixel) {
    for (int b = 0; b < kBins; ++b)
      std::printf("%d %d %d %f %f\n", kPixel, kPixel, b, host(kPixel, kPixel, b),
                  device(kPixel, kPixel, b));
  }
  constexpr int kFirst = 150, kLast = 158, kBin = 5;
  if (width > kLast && height > kLast) {
    std::printf("%d %d %d\n", kPixel, kPixel, kBin);
    const float hostSum = printBlock(host.plane(kBin), width, kFirst, kLast);
    std::printf("\n");
    std::printf("sum = %f avg=%f\n", hostSum, hostSum / 81.0f);
    const float deviceSum = printBlock(device.plane(kBin), width, kFirst, kLast);
    std::printf("sum = %f avg=%f\n", deviceSum, deviceSum / 81.0f);
  }
}

void confCheck(CTensor<float> image) {
  const int width = image.xSize(), height = image.ySize();
  const int n = width * height;
  CMatrix<float> host;
  computeConfidence(image, image, host);
  CMatrix<float> device(width, height);
  computeConfidenceGPU(image.data(), nullptr, device.data(), height, width, image.zSize());

  constexpr int kFirst = 100, kLast = 106;
  if (width > kLast && height > kLast) {
    printBlock(host.data(), width, kFirst, kLast);
    std::printf("\n");
    printBlock(device.data(), width, kFirst, kLast);
  }
  float hostSum = 0.0f, deviceSum = 0.0f;
  for (int i = 0; i < n; ++i) hostSum += host[i];
  for (int i = 0; i < n; ++i) deviceSum += device[i];
  std::printf("sums (cpu,gpu) = %f %f avg = %f %f \n", hostSum, deviceSum, hostSum / float(n),
              deviceSum / float(n));
}
