// Confidence map, descriptor energy, plane sums in their fixed order, the host box mean and
// the failing checkpoints of these stages.
#include "matching/HOGMatch_confidence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "device/parallel.h"
#include "gpu/Filters.h"
#include "gpu/OpticalFlowGPU_conventions.h"
#include "support/device_failure.h"
#include "tests/gpu/gpu_plane.h"

using namespace trl::device;
using trl::test::GpuPlane;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

struct TensorCase {
  const char* name;
  float a, b, d, mag;
  float conf;  // NaN: expect NaN
};

TEST(ComputeConfidenceKernel, MagnitudeTimesSmallerEigenvalue) {
  const TensorCase cases[] = {
      {"diagonal", 4.0f, 0.0f, 1.0f, 2.0f, 2.0f},
      {"eigenvalues 1 and 3", 2.0f, 1.0f, 2.0f, 1.5f, 1.5f},
      {"straight edge", 5.0f, 0.0f, 0.0f, 3.0f, 0.0f},
      {"flat", 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
      // m = 1 and m * m - det rounds to -2^-23: the root is of 0, not of a negative number.
      {"nearly isotropic, negative discriminant", 1.0f, 0.0f, 1.00000012f, 2.0f, 2.0f},
      {"NaN tensor", kNaN, 0.0f, 1.0f, 1.0f, kNaN},
  };
  const int n = int(std::size(cases));
  GpuPlane a(n, 1), b(n, 1), d(n, 1), mag(n, 1), conf(n, 1);
  for (int x = 0; x < n; ++x) {
    a.at(x, 0) = cases[x].a;
    b.at(x, 0) = cases[x].b;
    d.at(x, 0) = cases[x].d;
    mag.at(x, 0) = cases[x].mag;
  }
  ASSERT_EQ(cudaConfigureCall(pixelGrid(n, 1), pixelBlock()), cudaSuccess);
  computeConfidence_kernel(a.data(), b.data(), d.data(), mag.data(), conf.data(), 1, n, a.pitch());
  for (int x = 0; x < n; ++x) {
    SCOPED_TRACE(cases[x].name);
    if (std::isnan(cases[x].conf))
      EXPECT_TRUE(std::isnan(conf.at(x, 0)));
    else
      EXPECT_EQ(conf.at(x, 0), cases[x].conf);
  }
  EXPECT_TRUE(conf.paddingUntouched());
}

TEST(SqrAddMagKernel, SumsOverChannelsFromUnsmoothedDerivatives) {
  const int width = 19, height = 3, channels = 2;
  GpuPlane dX(width, height, channels), dY(width, height, channels);
  GpuPlane xx(width, height), xy(width, height), yy(width, height), mag(width, height);
  for (int c = 0; c < channels; ++c)
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        dX.at(x, c * height + y) = c == 0 ? 3.0f : float(x);
        dY.at(x, c * height + y) = c == 0 ? float(y) : -2.0f;
      }
  ASSERT_EQ(cudaConfigureCall(pixelGrid(width, height), pixelBlock()), cudaSuccess);
  sqrAddMag_kernel(dX.data(), dY.data(), xx.data(), xy.data(), yy.data(), mag.data(), height, width,
                   dX.pitch(), channels);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const float exx = 9.0f + float(x * x), exy = 3.0f * y - 2.0f * x, eyy = float(y * y) + 4.0f;
      EXPECT_EQ(xx.at(x, y), exx);
      EXPECT_EQ(xy.at(x, y), exy);
      EXPECT_EQ(yy.at(x, y), eyy);
      EXPECT_EQ(mag.at(x, y), std::sqrt(exx + eyy));
    }
  EXPECT_TRUE(mag.paddingUntouched() && xy.paddingUntouched());
}

// Host reference of the confidence: central differences with the border replicated, tensor
// sums, separable Gaussian of the filter unit's taps with clamped borders, eigenvalue.
std::vector<float> referenceConfidence(const std::vector<float>& image, int width, int height,
                                       int channels) {
  auto at = [&](const std::vector<float>& p, int x, int y) {
    return p[size_t(std::clamp(y, 0, height - 1)) * width + std::clamp(x, 0, width - 1)];
  };
  const size_t n = size_t(width) * height;
  std::vector<float> xx(n, 0.0f), xy(n, 0.0f), yy(n, 0.0f), mag(n);
  for (int c = 0; c < channels; ++c) {
    const std::vector<float> plane(image.begin() + c * n, image.begin() + (c + 1) * n);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const float dx = 0.5f * (at(plane, x + 1, y) - at(plane, x - 1, y));
        const float dy = 0.5f * (at(plane, x, y + 1) - at(plane, x, y - 1));
        const size_t i = size_t(y) * width + x;
        xx[i] += dx * dx;
        xy[i] += dx * dy;
        yy[i] += dy * dy;
      }
  }
  for (size_t i = 0; i < n; ++i) mag[i] = std::sqrt(xx[i] + yy[i]);
  int count = 0;
  float* taps = GaussianFilterCreate(4.0f, count);
  auto smooth = [&](std::vector<float>& p) {
    std::vector<float> tmp(n);
    for (int pass = 0; pass < 2; ++pass) {
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
          double s = 0.0;
          for (int k = 0; k < count; ++k)
            s += taps[k] * (pass == 0 ? at(p, x + k - count / 2, y) : at(p, x, y + k - count / 2));
          tmp[size_t(y) * width + x] = float(s);
        }
      p = tmp;
    }
  };
  smooth(xx);
  smooth(xy);
  smooth(yy);
  delete[] taps;
  std::vector<float> conf(n);
  for (size_t i = 0; i < n; ++i) {
    const double m = 0.5 * (double(xx[i]) + yy[i]);
    const double q = std::max(m * m - double(xx[i]) * yy[i] + double(xy[i]) * xy[i], 0.0);
    conf[i] = float(mag[i] * (m - std::sqrt(q)));
  }
  return conf;
}

TEST(GComputeConfidence, MatchesHostReferenceForOneAndThreeChannels) {
  const int width = 45, height = 34;
  for (int channels : {1, 3}) {
    SCOPED_TRACE(channels);
    const std::vector<float> values =
        GpuPlane::randomValues(size_t(width) * height * channels, 3u, 0.0f, 50.0f);
    GpuPlane image(width, height, channels), conf(width, height);
    image.upload(values);
    gComputeConfidence(image.data(), conf.data(), height, width, image.pitch(), channels);
    const std::vector<float> expected = referenceConfidence(values, width, height, channels);
    const std::vector<float> got = conf.download();
    const float scale = *std::max_element(expected.begin(), expected.end());
    ASSERT_GT(scale, 0.0f);
    for (size_t i = 0; i < got.size(); ++i)
      ASSERT_NEAR(got[i], expected[i], 1e-4f * scale) << "pixel " << i;
    EXPECT_TRUE(conf.paddingUntouched());
  }
}

// The sweep against the plain launch sequence, bit for bit, on odd sizes (one smaller than
// the Gaussian's 25 rows) with one and three channels, random and with flat patches.
TEST(GComputeConfidence, SweepMatchesLaunchSequenceBitForBit) {
  struct Case {
    int width, height, channels;
  };
  for (const Case c : {Case{45, 34, 1}, Case{67, 19, 3}, Case{130, 90, 3}}) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "x" << c.channels);
    std::vector<float> values =
        GpuPlane::randomValues(size_t(c.width) * c.height * c.channels, 31u, 0.0f, 255.0f);
    for (size_t i = 0; i < values.size(); ++i)
      if ((i / 7) % 5 == 0) values[i] = 12.0f;
    GpuPlane image(c.width, c.height, c.channels), swept(c.width, c.height),
        plain(c.width, c.height);
    image.upload(values);
    gComputeConfidence(image.data(), swept.data(), c.height, c.width, image.pitch(), c.channels);
    trl::matching::gComputeConfidenceReference(image.data(), plain.data(), c.height, c.width,
                                               image.pitch(), c.channels);
    EXPECT_EQ(swept.download(), plain.download());
    EXPECT_TRUE(swept.paddingUntouched());
  }
}

// Flat image: nothing anywhere and a mean of 0. A straight edge: a large magnitude but one
// eigenvalue of exactly 0. The corner of a bright square: clearly positive.
TEST(GComputeConfidence, FlatEdgeAndCorner) {
  const int width = 40, height = 36;
  auto run = [&](auto intensity) {
    GpuPlane image(width, height), conf(width, height);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) image.at(x, y) = intensity(x, y);
    gComputeConfidence(image.data(), conf.data(), height, width, image.pitch(), 1);
    return conf.download();
  };
  const std::vector<float> flat = run([](int, int) { return 9.0f; });
  for (float v : flat) ASSERT_EQ(v, 0.0f);
  const std::vector<float> edge = run([](int x, int) { return x < 20 ? 0.0f : 100.0f; });
  for (float v : edge) ASSERT_EQ(v, 0.0f);
  const std::vector<float> corner =
      run([](int x, int y) { return x >= 20 && y >= 18 ? 100.0f : 0.0f; });
  EXPECT_GT(corner[18 * width + 20], 100.0f);
  EXPECT_EQ(corner[5 * width + 5], 0.0f);  // gradient 0 there
}

TEST(GComputeConfidence, SameMapWithOneAndFourThreads) {
  const int width = 150, height = 70;
  GpuPlane image(width, height, 3), one(width, height), four(width, height);
  image.fillRandom(21u, 0.0f, 255.0f);
  const int saved = trl::device::threadCount();
  trl::device::setThreadCount(1);
  gComputeConfidence(image.data(), one.data(), height, width, image.pitch(), 3);
  const float sumOne = gCompute2DSum(one.data(), height, width, one.pitch());
  trl::device::setThreadCount(4);
  gComputeConfidence(image.data(), four.data(), height, width, image.pitch(), 3);
  const float sumFour = gCompute2DSum(four.data(), height, width, four.pitch());
  trl::device::setThreadCount(saved);
  EXPECT_EQ(one.download(), four.download());
  EXPECT_EQ(sumOne, sumFour);
}

TEST(ComputeConfidenceGPU, PackedWrapperGivesTheDeviceMap) {
  const int width = 23, height = 17;
  const std::vector<float> values =
      GpuPlane::randomValues(size_t(width) * height * 3, 8u, 0.0f, 20.0f);
  GpuPlane image(width, height, 3), conf(width, height);
  image.upload(values);
  gComputeConfidence(image.data(), conf.data(), height, width, image.pitch(), 3);
  std::vector<float> host(values), packed(size_t(width) * height, -1.0f);
  computeConfidenceGPU(host.data(), nullptr, packed.data(), height, width, 3);
  EXPECT_EQ(packed, conf.download());
}

TEST(ComputeEnergy, SumsTheBinsOfEachPixel) {
  const int width = 18, height = 5, nbins = 4;
  std::vector<float> hog(size_t(width) * height * nbins);
  for (int b = 0; b < nbins; ++b)
    for (int i = 0; i < width * height; ++i)
      hog[size_t(b) * width * height + i] = float(i + b * 100);
  std::vector<float> energy(size_t(width) * height, -1.0f);
  computeEnergy(hog.data(), energy.data(), height, width, nbins);
  for (int i = 0; i < width * height; ++i) EXPECT_EQ(energy[i], float(4 * i + 600)) << i;
}

// The row path against the per-pixel sum, bit for bit, with values whose float sum depends on
// the order, on a plane large enough for the pool; a grid that covers only part of the plane
// writes only the covered pixels.
TEST(ComputeEnergyKernel, RowPathMatchesPixelFunction) {
  const int width = 131, height = 77, nbins = 15;
  GpuPlane hog(width, height, nbins), energy(width, height);
  hog.fillRandom(41u, 0.0f, 1.0f);
  for (int y = 0; y < height; ++y) hog.at(3, 2 * height + y) = 3e7f;  // bin 2 of column 3
  ASSERT_EQ(cudaConfigureCall(pixelGrid(width, height), pixelBlock()), cudaSuccess);
  computeEnergy_kernel(hog.data(), energy.data(), height, width, hog.pitch(), nbins);
  std::vector<float> expected(size_t(hog.pitch()) * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      trl::matching::energyPixel(x, y, hog.data(), expected.data(), height, width, hog.pitch(),
                                 nbins);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      ASSERT_EQ(energy.at(x, y), expected[size_t(y) * hog.pitch() + x]) << x << "," << y;
  EXPECT_TRUE(energy.paddingUntouched());

  GpuPlane partial(width, height);
  ASSERT_EQ(cudaConfigureCall(dim3(2, 1), pixelBlock()), cudaSuccess);  // 32 x 16 pixels
  computeEnergy_kernel(hog.data(), partial.data(), height, width, hog.pitch(), nbins);
  EXPECT_EQ(partial.at(31, 15), energy.at(31, 15));
  EXPECT_EQ(partial.at(32, 0), GpuPlane::kPad);
  EXPECT_EQ(partial.at(0, 16), GpuPlane::kPad);
}

// The sum's order is fixed: per row 256 strided partial sums and a tree, then the rows in
// order on the host. The fixtures give a different total for any other order.
TEST(PlaneSum, RowsAreStridedPartialsThenTreeThenRowsInOrder) {
  {
    const int width = 300;
    GpuPlane row(width, 1);
    for (int x = 0; x < width; ++x) row.at(x, 0) = 0.0f;
    row.at(0, 0) = 1e8f;  // thread 0 adds 1e8 and -1e8 first: 0
    row.at(256, 0) = -1e8f;
    row.at(1, 0) = 1.0f;  // survives; a left-to-right sum would lose it in 1e8
    EXPECT_EQ(gCompute2DSum(row.data(), 1, width, row.pitch()), 1.0f);
  }
  {
    float* sums = nullptr;
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&sums), 3 * sizeof(float)), cudaSuccess);
    sums[0] = 1e8f;
    sums[1] = 1.0f;
    sums[2] = -1e8f;
    EXPECT_EQ(compute2DSum_step2(sums, 3), 0.0f);  // the 1 is lost in row order
    cudaFree(sums);
  }
  {
    const int width = 1000, height = 300;
    std::vector<float> ones(size_t(width) * height, 1.0f);
    EXPECT_EQ(compute2DSum(ones.data(), height, width), 300000.0f);
    ones[4321] = kNaN;  // one NaN pixel makes the whole sum (and any mean of it) NaN
    EXPECT_TRUE(std::isnan(compute2DSum(ones.data(), height, width)));
  }
}

// Window means of the samples inside the image: on a linear ramp the interior mean is the
// centre value; a corner averages the (r + 1)^2 samples inside.
TEST(BoxFilterCPU, MeanOverSamplesInsideTheImage) {
  const int width = 7, height = 5;
  GpuPlane in(width, height), out(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) in.at(x, y) = float(x + 10 * y);
  boxFilterCPU(out.data(), in.data(), height, width, in.pitch(), 3);
  EXPECT_EQ(out.at(3, 2), 23.0f);
  EXPECT_EQ(out.at(0, 0), (0.0f + 1.0f + 10.0f + 11.0f) / 4.0f);
  EXPECT_EQ(out.at(6, 4), (45.0f + 46.0f + 35.0f + 36.0f) / 4.0f);
  EXPECT_EQ(out.at(3, 0), (2.0f + 3.0f + 4.0f + 12.0f + 13.0f + 14.0f) / 6.0f);
  boxFilterCPU(out.data(), in.data(), height, width, in.pitch(), 4);  // r = 2: 9 in a corner
  EXPECT_EQ(out.at(0, 0), 11.0f);
  boxFilterCPU(out.data(), in.data(), height, width, in.pitch(), 1);  // r = 0: identity
  EXPECT_EQ(out.download(), in.download());
  EXPECT_TRUE(out.paddingUntouched());
}

struct FailureCase {
  const char* name;
  void (*run)();
  const char* message;
};

void pendingError() {
  cudaConfigureCall(dim3(0), dim3(1));
}

const FailureCase kFailureCases[] = {
    {"sum after a failed launch",
     [] {
       GpuPlane plane(8, 4);
       pendingError();
       gCompute2DSum(plane.data(), 4, 8, plane.pitch());
     },
     "^Cuda error: 2dsum in file 'matching/HOGMatch_confidence\\.cpp' in line [0-9]+ : "
     ".*\\.\n$"},
    {"energy after a failed launch",
     [] {
       std::vector<float> hog(8 * 4 * 15, 1.0f), energy(8 * 4);
       pendingError();
       computeEnergy(hog.data(), energy.data(), 4, 8, 15);
     },
     "^Cuda error: energy in file 'matching/HOGMatch_confidence\\.cpp' in line [0-9]+ : "
     ".*\\.\n$"},
    {"box mean of a plane that is no device memory",
     [] {
       std::vector<float> notDevice(64);
       GpuPlane out(8, 4);
       boxFilterCPU(out.data(), notDevice.data(), 4, 8, out.pitch(), 3);
     },
     "^Cuda error in file 'matching/HOGMatch_confidence\\.cpp' in line [0-9]+ : .*\\.\n$"},
};

using MatchMeasuresFailureTest = ::testing::Test;

TEST_F(MatchMeasuresFailureTest, FailuresThrowTheirLine) {
  for (const FailureCase& c : kFailureCases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(trl::testing::failsOnDevice([&] { c.run(); }, c.message));
  }
}

}  // namespace
