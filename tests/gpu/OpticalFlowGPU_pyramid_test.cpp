// Pyramid resampling: exact footprints and weights of the area reduction (plain and
// weighted), the bilinear enlargement, the table-driven and direct paths against their
// per-pixel and texture references bit for bit, the host reference, and the failure paths.
#include "gpu/OpticalFlowGPU_pyramid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "gpu/OpticalFlowGPU_conventions.h"
#include "gpu/OpticalFlowGPU_textures.h"
#include "gpu_plane.h"
#include "support/device_failure.h"

using namespace trl::device;
using trl::test::GpuPlane;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

bool sameBits(float a, float b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Index of the first pixel whose bits differ in the covered area of two planes, or -1.
long firstDifference(GpuPlane& a, GpuPlane& b) {
  const std::vector<float> x = a.download(), y = b.download();
  for (size_t k = 0; k < x.size(); ++k)
    if (!sameBits(x[k], y[k])) return long(k);
  return -1;
}

std::vector<float> ramp(int width, int height) {
  std::vector<float> v(size_t(width) * height);
  for (int j = 0; j < height; ++j)
    for (int i = 0; i < width; ++i) v[size_t(j) * width + i] = float(i + width * j);
  return v;
}

TEST(Downsample, FourByFourToTwoByTwoIsTheBlockMean) {
  GpuPlane in(4, 4), out(2, 2);
  in.upload(ramp(4, 4));
  // Column and row x1 = 2x + 2 are visited with weight 0 (a NaN there would show); the
  // padding column 4 is never read.
  for (int j = 0; j < 4; ++j) in.at(4, j) = kNaN;
  downsample(in.data(), 4, 4, in.pitch(), out.data(), 2, 2, out.pitch(), nullptr);
  EXPECT_EQ(out.download(), (std::vector<float>{2.5f, 4.5f, 10.5f, 12.5f}));
  EXPECT_TRUE(out.paddingUntouched());

  in.at(2, 3) = kNaN;  // visited by output (0, 1) with weight 0
  downsample(in.data(), 4, 4, in.pitch(), out.data(), 2, 2, out.pitch(), nullptr);
  const std::vector<float> r = out.download();
  EXPECT_TRUE(std::isnan(r[2]));
  EXPECT_EQ(r[0], 2.5f);
  EXPECT_TRUE(std::isnan(r[3]));  // column 2 is also the first column of output x = 1
}

TEST(Downsample, FiveToFourPartialPixelsAndTheZeroWeightNextRow) {
  GpuPlane in(5, 2), out(4, 1);
  in.upload({1, 2, 3, 4, 5, 10, 20, 30, kNaN, 50});
  in.at(5, 0) = kNaN;  // past the row: never read
  downsample(in.data(), 1, 5, in.pitch(), out.data(), 1, 4, out.pitch(), nullptr);
  std::vector<float> r = out.download();
  EXPECT_EQ(r[1], (0.75f * 2 + 0.5f * 3) / 1.25f);
  EXPECT_EQ(r[3], (0.25f * 4 + 1.0f * 5) / 1.25f);
  EXPECT_EQ(r[0], (1.0f * 1 + 0.25f * 2) / 1.25f);

  // With fy = 1 the next input row is visited with weight 0 when it exists: a NaN in row 1
  // reaches the outputs of row 0 whose footprint covers its column.
  GpuPlane out2(4, 2);
  downsample(in.data(), 2, 5, in.pitch(), out2.data(), 2, 4, out2.pitch(), nullptr);
  r = out2.download();
  EXPECT_EQ(r[0], (1.0f * 1 + 0.25f * 2) / 1.25f);
  EXPECT_TRUE(std::isnan(r[2]) && std::isnan(r[3]));
  EXPECT_TRUE(std::isnan(r[6]) && std::isnan(r[7]));
  EXPECT_EQ(r[4], (1.0f * 10 + 0.25f * 20) / 1.25f);
}

TEST(Downsample, WeightedFootprints) {
  GpuPlane in(4, 4), weight(4, 4), out(2, 2);
  in.upload(ramp(4, 4));
  // Top-left footprint: no positive weight (zero, negative, NaN); top-right: one positive
  // weight; bottom row: weights 1 and 3 on two pixels of each footprint.
  weight.upload({0, -1, 0, 0,                   //
                 kNaN, 0, 0, 2.5f, 1, 0, 0, 3,  //
                 0, 3, 1, 0});
  // Skipped pixels are not read: a NaN or infinite value under a zero weight changes nothing.
  in.at(2, 0) = kNaN;
  in.at(1, 2) = std::numeric_limits<float>::infinity();
  downsample(in.data(), 4, 4, in.pitch(), out.data(), 2, 2, out.pitch(), weight.data());
  const std::vector<float> r = out.download();
  EXPECT_TRUE(std::isnan(r[0]));
  EXPECT_EQ(r[1], 7.0f);
  EXPECT_EQ(r[2], (1 * 8.0f + 3 * 13.0f) / 4);
  EXPECT_EQ(r[3], (3 * 11.0f + 1 * 14.0f) / 4);
}

TEST(Downsample, CoversTheConfiguredGridOnly) {
  GpuPlane in(80, 80);
  in.fillRandom(3);
  for (bool weighted : {false, true}) {
    GpuPlane o(40, 40);
    ASSERT_EQ(cudaConfigureCall(dim3(1, 2), pixelBlock()), cudaSuccess);
    if (weighted)
      downsample_kernel(in.data(), 80, 80, in.pitch(), o.data(), 40, 40, o.pitch(), in.data(), 1);
    else
      downsample_kernel(in.data(), 80, 80, in.pitch(), o.data(), 40, 40, o.pitch(), 1);
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 40; ++x)
        EXPECT_EQ(o.at(x, y) == GpuPlane::kPad, x >= 16 || y >= 32) << x << "," << y;
    EXPECT_TRUE(o.paddingUntouched());
  }
}

// The table-driven kernels against the literal per-pixel form, over pyramid ratios, odd
// sizes, ratios just above 1, equal sizes and large ratios (footprints wider than the vector
// window, with blocks of eight outputs: 640 -> 40, 641 -> 97, 203 -> 24); weights with zero,
// negative and NaN entries.
TEST(Downsample, TableDrivenPathMatchesPerPixelFormBitForBit) {
  struct Size {
    int inW, inH, outW, outH;
  } sizes[] = {{640, 480, 320, 240}, {641, 480, 609, 456}, {127, 61, 63, 31},  {93, 7, 50, 4},
               {101, 100, 100, 99},  {17, 17, 17, 17},     {300, 200, 3, 2},   {1, 1, 1, 1},
               {5, 4111, 2, 1000},   {640, 480, 40, 30},   {641, 480, 97, 73}, {203, 9, 24, 3}};
  for (const Size& s : sizes) {
    GpuPlane in(s.inW, s.inH), weight(s.inW, s.inH);
    in.fillRandom(11, -100, 100);
    std::vector<float> w = GpuPlane::randomValues(size_t(s.inW) * s.inH, 12, -0.5f, 1.0f);
    for (size_t k = 0; k < w.size(); k += 7) w[k] = 0.0f;
    w[w.size() / 2] = kNaN;
    weight.upload(w);
    // The weighted input carries NaN wherever the weight is zero: skipped pixels are not read.
    GpuPlane masked(s.inW, s.inH);
    std::vector<float> v = in.download();
    for (size_t k = 0; k < w.size(); k += 7) v[k] = kNaN;
    masked.upload(v);
    for (bool weighted : {false, true}) {
      GpuPlane fast(s.outW, s.outH), ref(s.outW, s.outH);
      float* m = weighted ? weight.data() : nullptr;
      float* src = weighted ? masked.data() : in.data();
      downsample(src, s.inH, s.inW, in.pitch(), fast.data(), s.outH, s.outW, fast.pitch(), m);
      ASSERT_EQ(cudaConfigureCall(pixelGrid(s.outW, s.outH), pixelBlock()), cudaSuccess);
      if (weighted)
        trl::gpu::downsamplePixelwise_kernel(src, s.inH, s.inW, in.pitch(), ref.data(), s.outH,
                                             s.outW, ref.pitch(), m);
      else
        trl::gpu::downsamplePixelwise_kernel(in.data(), s.inH, s.inW, in.pitch(), ref.data(),
                                             s.outH, s.outW, ref.pitch());
      EXPECT_EQ(firstDifference(fast, ref), -1)
          << s.inW << "x" << s.inH << " -> " << s.outW << "x" << s.outH << " weighted " << weighted;
      EXPECT_TRUE(fast.paddingUntouched());
    }
  }
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

// Several planes reduced in one pass give each plane's own reduction: plain and weighted (the
// weight plane also one of the inputs, as the match planes have it), windowed and wide
// footprints, and more planes than one pass takes.
TEST(Downsample, PlanesInOnePassMatchOnePlaneAtATime) {
  struct Size {
    int inW, inH, outW, outH;
  } sizes[] = {{127, 61, 121, 58}, {203, 90, 24, 11}};
  constexpr int kPlanes = 7;
  for (const Size& s : sizes) {
    std::deque<GpuPlane> in, together, alone;  // GpuPlane does not move
    for (int k = 0; k < kPlanes; ++k) {
      in.emplace_back(s.inW, s.inH);
      in.back().fillRandom(30 + k, -10, 10);
      together.emplace_back(s.outW, s.outH);
      alone.emplace_back(s.outW, s.outH);
    }
    GpuPlane& weight = in[2];
    for (bool weighted : {false, true}) {
      float* m = weighted ? weight.data() : nullptr;
      std::vector<float*> inputs, outputs;
      for (int k = 0; k < kPlanes; ++k) {
        inputs.push_back(in[size_t(k)].data());
        outputs.push_back(together[size_t(k)].data());
        downsample(in[size_t(k)].data(), s.inH, s.inW, in[0].pitch(), alone[size_t(k)].data(),
                   s.outH, s.outW, alone[0].pitch(), m);
      }
      trl::gpu::downsamplePlanes(inputs.data(), kPlanes, s.inH, s.inW, in[0].pitch(),
                                 outputs.data(), s.outH, s.outW, together[0].pitch(), m);
      for (int k = 0; k < kPlanes; ++k)
        EXPECT_EQ(firstDifference(together[size_t(k)], alone[size_t(k)]), -1)
            << s.inW << " -> " << s.outW << " plane " << k << " weighted " << weighted;
    }
  }
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(Interpolate, TwoByTwoToFourByFour) {
  GpuPlane in(2, 2), out(4, 4);
  in.upload({0, 1, 2, 3});
  gInterpolate(out.data(), 4, 4, out.pitch(), in.data(), 2, 2, in.pitch(), 2.0f);
  EXPECT_EQ(out.download(), (std::vector<float>{0, 0.5f, 1, 1,  //
                                                1, 1.5f, 2, 2,  //
                                                2, 2.5f, 3, 3,  //
                                                2, 2.5f, 3, 3}));
  EXPECT_TRUE(out.paddingUntouched());
}

TEST(Interpolate, ScaleOneReproducesTheSource) {
  GpuPlane in(37, 23), out(37, 23);
  in.fillRandom(5);
  gInterpolate(out.data(), 23, 37, out.pitch(), in.data(), 23, 37, in.pitch(), 1.0f);
  EXPECT_EQ(firstDifference(out, in), -1);
}

// The direct path against the texture path: pyramid steps (scale 1/eta onto sizes rounded
// up separately), odd sizes, a shrinking scale, and out aliasing the source.
TEST(Interpolate, DirectPathMatchesTexturePathBitForBit) {
  struct Case {
    int inW, inH, w, h;
    float scale;
  } cases[] = {{609, 456, 641, 480, 1.0f / 0.95f},
               {320, 240, 640, 480, 2.0f},
               {13, 7, 93, 61, 7.3f},
               {50, 40, 20, 10, 0.4f},
               {1, 1, 5, 3, 1.0f / 0.95f}};
  for (const Case& c : cases) {
    GpuPlane in(c.inW, c.inH), fast(c.w, c.h), ref(c.w, c.h);
    in.fillRandom(21, -50, 50);
    gInterpolate(fast.data(), c.h, c.w, fast.pitch(), in.data(), c.inH, c.inW, in.pitch(), c.scale);
    trl::gpu::gInterpolateTexture(ref.data(), c.h, c.w, ref.pitch(), in.data(), c.inH, c.inW,
                                  in.pitch(), c.scale);
    EXPECT_EQ(firstDifference(fast, ref), -1) << c.inW << "x" << c.inH << " -> " << c.w;
  }
  // In place (same size, scale 2): each pixel reads pixels that precede it in scan order,
  // so only a copy of the source gives the right values.
  GpuPlane a(30, 20), b(30, 20), ref(30, 20);
  a.fillRandom(22);
  b.upload(a.download());
  gInterpolate(a.data(), 20, 30, a.pitch(), a.data(), 20, 30, a.pitch(), 2.0f);
  trl::gpu::gInterpolateTexture(ref.data(), 20, 30, ref.pitch(), b.data(), 20, 30, b.pitch(), 2.0f);
  EXPECT_EQ(firstDifference(a, ref), -1);
  // Both leave tex_im unbound with the modes they set.
  EXPECT_EQ(tex_im.array, nullptr);
  EXPECT_EQ(tex_im.filterMode, cudaFilterModeLinear);
}

TEST(DownsampleCPU, AreaMeansOnPackedPlanes) {
  // 4 x 4 -> 2 x 2 block means in two channels; 3 -> 2 in a row: (s0 + s1/2, s1/2 + s2) * 2/3.
  std::vector<float> in = ramp(4, 8), out(8, -1.0f);
  downsampleCPU(in.data(), 4, 4, out.data(), 2, 2, 2);
  EXPECT_EQ(out, (std::vector<float>{2.5f, 4.5f, 10.5f, 12.5f, 18.5f, 20.5f, 26.5f, 28.5f}));
  std::vector<float> row = {3, 6, 9}, r(2);
  downsampleCPU(row.data(), 1, 3, r.data(), 1, 2, 1);
  EXPECT_FLOAT_EQ(r[0], (3 + 3) * 2.0f / 3.0f);
  EXPECT_FLOAT_EQ(r[1], (3 + 9) * 2.0f / 3.0f);
}

TEST(DownsampleCPU, AgreesWithTheDeviceReduction) {
  const int w = 37, h = 23, ow = 20, oh = 11;
  GpuPlane in(w, h), out(ow, oh);
  in.fillRandom(31, 0, 10);
  const std::vector<float> host = in.download();
  std::vector<float> cpu(size_t(ow) * oh);
  downsampleCPU(const_cast<float*>(host.data()), h, w, cpu.data(), oh, ow, 1);
  downsample(in.data(), h, w, in.pitch(), out.data(), oh, ow, out.pitch(), nullptr);
  const std::vector<float> gpu = out.download();
  for (size_t k = 0; k < cpu.size(); ++k) EXPECT_NEAR(cpu[k], gpu[k], 1e-4f) << k;
  std::vector<float> same(size_t(w) * h);
  downsampleCPU(const_cast<float*>(host.data()), h, w, same.data(), h, w, 1);
  EXPECT_EQ(same, host);  // equal sizes: each pixel goes to its own target, times 1
}

using InterpolateFailureTest = ::testing::Test;

TEST_F(InterpolateFailureTest, FailuresThrow) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  GpuPlane in(4, 4), out(8, 8);
  // An empty source: the array allocation fails.
  EXPECT_TRUE(trl::testing::failsOnDevice(
      [&] { gInterpolate(out.data(), 8, 8, out.pitch(), in.data(), 4, 0, in.pitch(), 2.0f); },
      "^Cuda error in file 'gpu/OpticalFlowGPU_pyramid.cpp' in line [0-9]+ : "
      "invalid argument\\.\n$"));
  // An error left pending by earlier work surfaces at the checkpoint.
  EXPECT_TRUE(trl::testing::failsOnDevice(
      [&] {
        cudaConfigureCall(dim3(0, 1), pixelBlock());
        gInterpolate(out.data(), 8, 8, out.pitch(), in.data(), 4, 4, in.pitch(), 2.0f);
      },
      "^Cuda error: Inteprolation in file 'gpu/OpticalFlowGPU_pyramid.cpp' in line [0-9]+ : "
      "invalid configuration argument\\.\n$"));
}

}  // namespace
