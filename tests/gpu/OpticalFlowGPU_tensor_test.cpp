// Motion tensors, robust data weights and smoothness diffusivities: known values on synthetic
// images and flows, replicated borders, coverage, and thread-count independence.
#include "gpu/OpticalFlowGPU_tensor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "support/device_failure.h"
#include "system_fixtures.h"

using namespace trl::device;
using trl::test::configurePixels;
using trl::test::GpuPlane;
using trl::test::sameBits;
using trl::test::ScopedThreads;

namespace {

// Fills every pixel of every plane of a stack with f(x, y, plane).
template <class F>
void fill(GpuPlane& stack, int height, F f) {
  for (int r = 0; r < stack.rows(); ++r)
    for (int x = 0; x < stack.width(); ++x) stack.at(x, r) = f(x, r % height, r / height);
}

// ---- Motion tensors -----------------------------------------------------------------------

// A constant first image has no spatial derivatives, so lambda = 1000 m and only J33 =
// 1000 m sum_c Iz^2 is non-zero (the image is 0: on other constants the single-precision taps
// leave derivatives of about 1e-7 that lambda = 1000 magnifies); the tensors are added to what the
// caller left in them, and a pixel with mask 0 gets nothing.
TEST(MakeST, ConstantImageGivesOnlyTheTemporalEntry) {
  const int w = 7, h = 5, channels = 3;
  GpuPlane first(w, h, channels), warped(w, h, channels), mask(w, h);
  GpuPlane data(w, h, kTensorPlanes), grad(w, h, kTensorPlanes);
  fill(first, h, [](int, int, int) { return 0.0f; });
  fill(warped, h, [](int, int, int c) { return 0.5f * (c + 1); });  // Iz
  fill(mask, h, [](int x, int y, int) { return (x == 3 && y == 2) ? 0.0f : 1.0f; });
  fill(data, h, [](int, int, int) { return 1.0f; });
  fill(grad, h, [](int, int, int) { return 1.0f; });
  MakeST(first.data(), warped.data(), data.data(), grad.data(), mask.data(), h, w, first.pitch(),
         channels);
  const float iz2 = 0.25f + 1.0f + 2.25f;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const float m = mask.at(x, y);
      for (int k = 0; k < kTensorPlanes; ++k) {
        const float expected = k == kTensorJ33 ? 1.0f + 1000.0f * m * iz2 : 1.0f;
        EXPECT_NEAR(data.at(x, k * h + y), expected, 1e-6f * expected) << x << "," << y << "," << k;
        EXPECT_EQ(grad.at(x, k * h + y), 1.0f) << x << "," << y << "," << k;
      }
    }
  EXPECT_TRUE(data.paddingUntouched());
  EXPECT_TRUE(grad.paddingUntouched());
}

// I1 = 0.5 p x^2 + q x y + 0.5 r y^2 + a x + b y and I2 = I1 + c x: the 5-tap derivative is
// exact on these polynomials, so away from the borders Ix, Iy, Ixx = p, Ixy = q, Iyy = r,
// Izx = c, Izy = 0 are known and so are both tensors (normalised by the gradient magnitude,
// not its square). Distinct coefficients catch swapped axes and planes.
TEST(MakeST, QuadraticImageGivesKnownTensorsInside) {
  const int w = 24, h = 21;
  const double p = 0.3, q = -0.2, r = 0.45, a = 0.7, b = -1.1, c = 0.35, m = 0.8;
  GpuPlane first(w, h), warped(w, h), mask(w, h);
  GpuPlane data(w, h, kTensorPlanes), grad(w, h, kTensorPlanes);
  auto image = [&](int x, int y) {
    return 0.5 * p * x * x + q * x * y + 0.5 * r * y * y + a * x + b * y;
  };
  fill(first, h, [&](int x, int y, int) { return float(image(x, y)); });
  fill(warped, h, [&](int x, int y, int) { return float(image(x, y) + c * x); });
  fill(mask, h, [&](int, int, int) { return float(m); });
  fill(data, h, [](int, int, int) { return 0.0f; });
  fill(grad, h, [](int, int, int) { return 0.0f; });
  MakeST(first.data(), warped.data(), data.data(), grad.data(), mask.data(), h, w, first.pitch(),
         1);
  for (int y = 4; y < h - 4; ++y)
    for (int x = 4; x < w - 4; ++x) {
      const double ix = p * x + q * y + a, iy = q * x + r * y + b, iz = c * x;
      const double l = m / std::sqrt(ix * ix + iy * iy + 1e-6);
      const double J[6] = {ix * ix * l, iy * iy * l, iz * iz * l,
                           ix * iy * l, ix * iz * l, iy * iz * l};
      const double l1 = 1 / std::sqrt(p * p + q * q + 1e-6),
                   l2 = 1 / std::sqrt(q * q + r * r + 1e-6);
      const double G[6] = {m * (p * p * l1 + q * q * l2),
                           m * (q * q * l1 + r * r * l2),
                           m * (c * c * l1),
                           m * (p * q * l1 + q * r * l2),
                           m * (p * c * l1),
                           m * (q * c * l1)};
      for (int k = 0; k < kTensorPlanes; ++k) {
        EXPECT_NEAR(data.at(x, k * h + y), J[k], 2e-3 * (1 + std::fabs(J[k])))
            << x << "," << y << "," << k;
        EXPECT_NEAR(grad.at(x, k * h + y), G[k], 2e-3 * (1 + std::fabs(G[k])))
            << x << "," << y << "," << k;
      }
    }
}

// I1 = x: with replicated borders Ix = (8 * 1 - 2) / 12 = 0.5 at column 0 and
// (8 * 2 - 3) / 12 = 13/12 at column 1, the same mirrored at the right border, and Iy = 0; so
// J11 = Ix^2 / sqrt(Ix^2 + 1e-6) is about |Ix| there.
TEST(MakeST, BordersReplicateTheEdgeSamples) {
  const int w = 9, h = 3;
  GpuPlane first(w, h), mask(w, h), data(w, h, kTensorPlanes), grad(w, h, kTensorPlanes);
  fill(first, h, [](int x, int, int) { return float(x); });
  fill(mask, h, [](int, int, int) { return 1.0f; });
  fill(data, h, [](int, int, int) { return 0.0f; });
  fill(grad, h, [](int, int, int) { return 0.0f; });
  MakeST(first.data(), first.data(), data.data(), grad.data(), mask.data(), h, w, first.pitch(), 1);
  const double ix[w] = {0.5, 13.0 / 12, 1, 1, 1, 1, 1, 13.0 / 12, 0.5};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      EXPECT_NEAR(data.at(x, y), ix[x] * ix[x] / std::sqrt(ix[x] * ix[x] + 1e-6), 1e-5) << x;
      EXPECT_NEAR(data.at(x, kTensorJ22 * h + y), 0.0f, 1e-9f) << x;
    }
}

struct Size {
  int w, h, channels;
};

// The fused sweep against the eight filter passes and two kernels per channel, bit for bit,
// on sizes narrower and shorter than the filter radius and not multiples of the block.
TEST(MakeST, FusedSweepMatchesTheFilterPasses) {
  const Size sizes[] = {{1, 1, 1}, {3, 2, 3}, {4, 1, 1}, {1, 9, 1}, {37, 23, 3}, {70, 41, 1}};
  for (const Size& z : sizes) {
    SCOPED_TRACE(std::to_string(z.w) + "x" + std::to_string(z.h));
    GpuPlane first(z.w, z.h, z.channels), warped(z.w, z.h, z.channels), mask(z.w, z.h);
    first.fillRandom(11, 0.0f, 255.0f);
    warped.fillRandom(12, 0.0f, 255.0f);
    mask.fillRandom(13, 0.0f, 1.0f);
    mask.at(0, 0) = 0.0f;
    GpuPlane data(z.w, z.h, kTensorPlanes), grad(z.w, z.h, kTensorPlanes);
    GpuPlane dataRef(z.w, z.h, kTensorPlanes), gradRef(z.w, z.h, kTensorPlanes);
    for (GpuPlane* t : {&data, &grad, &dataRef, &gradRef}) t->fillRandom(14);
    MakeST(first.data(), warped.data(), data.data(), grad.data(), mask.data(), z.h, z.w,
           first.pitch(), z.channels);
    MakeSTPasses(first.data(), warped.data(), dataRef.data(), gradRef.data(), mask.data(), z.h, z.w,
                 first.pitch(), z.channels);
    EXPECT_TRUE(sameBits(data, dataRef));
    EXPECT_TRUE(sameBits(grad, gradRef));
  }
}

TEST(MakeST, SameBitsOnOneAndManyThreads) {
  const int w = 211, h = 133, channels = 3;
  GpuPlane first(w, h, channels), warped(w, h, channels), mask(w, h);
  first.fillRandom(1, 0.0f, 1.0f);
  warped.fillRandom(2, 0.0f, 1.0f);
  mask.fillRandom(3, 0.0f, 1.0f);
  GpuPlane data1(w, h, kTensorPlanes), grad1(w, h, kTensorPlanes);
  GpuPlane dataN(w, h, kTensorPlanes), gradN(w, h, kTensorPlanes);
  for (GpuPlane* t : {&data1, &grad1, &dataN, &gradN}) t->fillRandom(4);
  {
    ScopedThreads one(1);
    MakeST(first.data(), warped.data(), data1.data(), grad1.data(), mask.data(), h, w,
           first.pitch(), channels);
  }
  {
    ScopedThreads many(7);
    MakeST(first.data(), warped.data(), dataN.data(), gradN.data(), mask.data(), h, w,
           first.pitch(), channels);
  }
  EXPECT_TRUE(sameBits(data1, dataN));
  EXPECT_TRUE(sameBits(grad1, gradN));
}

// ---- Robust weights -----------------------------------------------------------------------

struct WeightCase {
  const char* name;
  float J[6];  // J11 J22 J33 J12 J13 J23
  float du, dv;
  double expectedSquare;  // s before the 1e-6
};

TEST(DataAndGradientFactor, WeightOfTheLinearisedResidual) {
  const WeightCase cases[] = {
      {"zero increment reads J33", {4, 5, 0.25f, 1, 2, 3}, 0, 0, 0.25},
      {"full quadratic form",
       {4, 5, 0.25f, 1, 2, 3},
       0.5f,
       -0.25f,
       0.25 + 0.25 * 4 + 0.0625 * 5 + 2 * (0.5 * -0.25 * 1 + 0.5 * 2 + -0.25 * 3)},
      {"masked pixel has a zero tensor", {0, 0, 0, 0, 0, 0}, 3, -7, 0},
      {"negative residual counts as zero", {0, 0, -1, 0, 0, 0}, 0, 0, 0},
  };
  const int n = int(std::size(cases)), h = 1;
  const float gamma = 5.0f;
  GpuPlane tensor(n, h, kTensorPlanes), du(n, h), dv(n, h), dataW(n, h), gradW(n, h);
  for (int x = 0; x < n; ++x) {
    for (int k = 0; k < 6; ++k) tensor.at(x, k) = cases[x].J[k];
    du.at(x, 0) = cases[x].du;
    dv.at(x, 0) = cases[x].dv;
  }
  configurePixels(n, h);
  DataFactor_kernel(tensor.data(), du.data(), dv.data(), dataW.data(), h, n, tensor.pitch());
  configurePixels(n, h);
  GradientFactor_kernel(tensor.data(), du.data(), dv.data(), gradW.data(), h, n, tensor.pitch(),
                        gamma);
  for (int x = 0; x < n; ++x) {
    const double weight = 1 / std::sqrt(cases[x].expectedSquare + 1e-6);
    EXPECT_NEAR(dataW.at(x, 0), weight, 1e-6 * weight) << cases[x].name;
    EXPECT_NEAR(gradW.at(x, 0), gamma * weight, 1e-6 * gamma * weight) << cases[x].name;
  }
  EXPECT_TRUE(dataW.paddingUntouched());
  EXPECT_TRUE(gradW.paddingUntouched());
}

// The row paths of the four per-pixel kernels against their per-pixel forms, bit for bit, on
// the standard grid and on a grid that covers only part of the image (16 x 16 of 37 x 19):
// tensors that give negative residuals, NaN inputs, a zero mask.
TEST(TensorKernels, RowPathsMatchThePerPixelForms) {
  const int w = 37, h = 19;
  struct Grid {
    dim3 grid;
  } grids[] = {{pixelGrid(w, h)}, {dim3(1, 1)}};
  using Kernel = void (*)(GpuPlane * in, GpuPlane & out, int pitch, bool perPixelForm);
  auto makeST = [](GpuPlane* in, GpuPlane& out, int p, bool plain) {
    (plain ? perPixel::makeST_kernel : makeST_kernel)(out.data(), in[0].data(), in[1].data(),
                                                      in[2].data(), in[3].data(), h, w, p);
  };
  auto makeST2 = [](GpuPlane* in, GpuPlane& out, int p, bool plain) {
    (plain ? perPixel::makeST2_kernel : makeST2_kernel)(out.data(), in[0].data(), in[1].data(),
                                                        in[2].data(), in[3].data(), in[4].data(),
                                                        in[5].data(), h, w, p);
  };
  auto dataFactor = [](GpuPlane* in, GpuPlane& out, int p, bool plain) {
    (plain ? perPixel::DataFactor_kernel : DataFactor_kernel)(in[6].data(), in[0].data(),
                                                              in[1].data(), out.data(), h, w, p);
  };
  auto gradFactor = [](GpuPlane* in, GpuPlane& out, int p, bool plain) {
    (plain ? perPixel::GradientFactor_kernel : GradientFactor_kernel)(
        in[6].data(), in[0].data(), in[1].data(), out.data(), h, w, p, 5.0f);
  };
  const struct {
    const char* name;
    Kernel run;
    int outPlanes;
  } kernels[] = {{"makeST", makeST, kTensorPlanes},
                 {"makeST2", makeST2, kTensorPlanes},
                 {"DataFactor", dataFactor, 1},
                 {"GradientFactor", gradFactor, 1}};
  for (const auto& k : kernels)
    for (const Grid& g : grids) {
      SCOPED_TRACE(std::string(k.name) + (g.grid.x == 1 ? " partial grid" : " full grid"));
      GpuPlane in[7] = {GpuPlane(w, h),
                        GpuPlane(w, h),
                        GpuPlane(w, h),
                        GpuPlane(w, h),
                        GpuPlane(w, h),
                        GpuPlane(w, h),
                        GpuPlane(w, h, kTensorPlanes)};
      for (int i = 0; i < 7; ++i) in[i].fillRandom(40 + i, -2, 2);
      in[3].at(2, 3) = 0.0f;           // mask 0 (makeST*) / an input of 0
      in[0].at(5, 1) = std::nanf("");  // NaN input
      GpuPlane out(w, h, k.outPlanes), outPlain(w, h, k.outPlanes);
      out.fillRandom(50);
      outPlain.fillRandom(50);
      ASSERT_EQ(cudaConfigureCall(g.grid, pixelBlock()), cudaSuccess);
      k.run(in, out, in[0].pitch(), false);
      ASSERT_EQ(cudaConfigureCall(g.grid, pixelBlock()), cudaSuccess);
      k.run(in, outPlain, in[0].pitch(), true);
      EXPECT_TRUE(sameBits(out, outPlain));
    }
}

// ---- Smoothness diffusivities -------------------------------------------------------------

struct Flow {
  GpuPlane u, v, du, dv;
  Flow(int w, int h) : u(w, h), v(w, h), du(w, h), dv(w, h) {}
};

// A flow constant over the image has no gradient: 1000 on every link, including the unread
// last column of diffX and last row of diffY; the pitch columns are cleared.
TEST(Diffusivity, ConstantFlowGivesThousandEverywhere) {
  const int w = 19, h = 6;
  Flow f(w, h);
  GpuPlane diffX(w, h), diffY(w, h);
  fill(f.u, h, [](int, int, int) { return 3.0f; });
  fill(f.v, h, [](int, int, int) { return -2.0f; });
  fill(f.du, h, [](int, int, int) { return 0.25f; });
  fill(f.dv, h, [](int, int, int) { return 0.5f; });
  gDiffusivity(f.u.data(), f.v.data(), f.du.data(), f.dv.data(), diffX.data(), diffY.data(), h, w,
               f.u.pitch());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      EXPECT_EQ(diffX.at(x, y), 1000.0f) << x << "," << y;
      EXPECT_EQ(diffY.at(x, y), 1000.0f) << x << "," << y;
    }
    for (int x = w; x < diffX.pitch(); ++x) {
      EXPECT_EQ(diffX.at(x, y), 0.0f);
      EXPECT_EQ(diffY.at(x, y), 0.0f);
    }
  }
}

// u + du = a x and v + dv = b y: inside, diffX = diffY = psi(a^2 + b^2). In row 0 the
// replicated border halves the central difference of v along y (T = b / 2), so diffX there is
// psi(a^2 + b^2 / 4); likewise column 0 of diffY sees a / 2.
TEST(Diffusivity, LinearFlowAndItsBorders) {
  const int w = 8, h = 7;
  const double a = 0.75, b = -1.25;
  Flow f(w, h);
  GpuPlane diffX(w, h), diffY(w, h);
  fill(f.u, h, [&](int x, int, int) { return float(a * x) - 1.0f; });
  fill(f.du, h, [](int, int, int) { return 1.0f; });
  fill(f.v, h, [&](int, int y, int) { return float(b * y); });
  fill(f.dv, h, [](int, int, int) { return 0.0f; });
  gDiffusivity(f.u.data(), f.v.data(), f.du.data(), f.dv.data(), diffX.data(), diffY.data(), h, w,
               f.u.pitch());
  auto psi = [](double s) { return 1 / std::sqrt(s + 1e-6); };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double bx = (y == 0 || y == h - 1) ? b / 2 : b;
      const double ax = (x == 0 || x == w - 1) ? a / 2 : a;
      const double expectedX = x < w - 1 ? psi(a * a + bx * bx) : 1000;
      // diffY averages the x-derivatives of rows y and y + 1; both carry the same border.
      const double expectedY = y < h - 1 ? psi(ax * ax + b * b) : 1000;
      EXPECT_NEAR(diffX.at(x, y), expectedX, 1e-5 * expectedX) << x << "," << y;
      EXPECT_NEAR(diffY.at(x, y), expectedY, 1e-5 * expectedY) << x << "," << y;
    }
}

// The link kernels add to what is there, only on links that exist.
TEST(Diffusivity, LinkKernelsAddOnExistingLinksOnly) {
  const int w = 3, h = 2;
  GpuPlane diff(w, h), T(w, h), W(w, h);
  W.upload({0, 1, 3, 2, 2, 2});
  T.upload({1, 3, 5, 0, 2, 4});
  fill(diff, h, [](int, int, int) { return 10.0f; });
  configurePixels(w, h);
  gradientX_kernel(diff.data(), T.data(), W.data(), h, w, W.pitch());
  // (W(x+1) - W(x))^2 + (0.5 (T(x) + T(x+1)))^2
  EXPECT_EQ(diff.download(),
            (std::vector<float>{10 + 1 + 4, 10 + 4 + 16, 10, 10 + 0 + 1, 10 + 0 + 9, 10}));
  fill(diff, h, [](int, int, int) { return 10.0f; });
  configurePixels(w, h);
  gradientY_kernel(diff.data(), T.data(), W.data(), h, w, W.pitch());
  // (0.5 (T(y) + T(y+1)))^2 + (W(y+1) - W(y))^2
  EXPECT_EQ(diff.download(),
            (std::vector<float>{10 + 0.25f + 4, 10 + 6.25f + 1, 10 + 20.25f + 1, 10, 10, 10}));
  EXPECT_TRUE(diff.paddingUntouched());
}

// The fused sweep against the copies, additions, filter passes and link kernels, bit for bit,
// padding included.
TEST(Diffusivity, FusedSweepMatchesTheFilterPasses) {
  const Size sizes[] = {{1, 1, 0}, {2, 1, 0}, {1, 3, 0}, {3, 2, 0}, {33, 17, 0}, {64, 50, 0}};
  for (const Size& z : sizes) {
    SCOPED_TRACE(std::to_string(z.w) + "x" + std::to_string(z.h));
    Flow f(z.w, z.h);
    f.u.fillRandom(21, -5, 5);
    f.v.fillRandom(22, -5, 5);
    f.du.fillRandom(23);
    f.dv.fillRandom(24);
    GpuPlane x(z.w, z.h), y(z.w, z.h), xRef(z.w, z.h), yRef(z.w, z.h);
    gDiffusivity(f.u.data(), f.v.data(), f.du.data(), f.dv.data(), x.data(), y.data(), z.h, z.w,
                 f.u.pitch());
    gDiffusivityPasses(f.u.data(), f.v.data(), f.du.data(), f.dv.data(), xRef.data(), yRef.data(),
                       z.h, z.w, f.u.pitch());
    EXPECT_TRUE(sameBits(x, xRef));
    EXPECT_TRUE(sameBits(y, yRef));
  }
}

TEST(Diffusivity, SameBitsOnOneAndManyThreads) {
  const int w = 203, h = 157;
  Flow f(w, h);
  f.u.fillRandom(5, -3, 3);
  f.v.fillRandom(6, -3, 3);
  f.du.fillRandom(7);
  f.dv.fillRandom(8);
  GpuPlane x1(w, h), y1(w, h), xN(w, h), yN(w, h);
  {
    ScopedThreads one(1);
    gDiffusivity(f.u.data(), f.v.data(), f.du.data(), f.dv.data(), x1.data(), y1.data(), h, w,
                 f.u.pitch());
  }
  {
    ScopedThreads many(5);
    gDiffusivity(f.u.data(), f.v.data(), f.du.data(), f.dv.data(), xN.data(), yN.data(), h, w,
                 f.u.pitch());
  }
  EXPECT_TRUE(sameBits(x1, xN));
  EXPECT_TRUE(sameBits(y1, yN));
}

// ---- Checks -------------------------------------------------------------------------------

std::string capture(const std::function<void()>& run) {
  testing::internal::CaptureStdout();
  run();
  return testing::internal::GetCapturedStdout();
}

// The check returns both tensors and reports J33 inside the 5-pixel margin where both the
// absolute and the relative difference exceed 0.005.
TEST(TensorChecks, MakeSTCheckReportsJ33Inside) {
  const int w = 12, h = 12, n = w * h;
  std::vector<float> first = GpuPlane::randomValues(size_t(2 * n), 31, 0, 1);
  std::vector<float> warped = GpuPlane::randomValues(size_t(2 * n), 32, 0, 1);
  std::vector<float> mask(size_t(n), 1.0f), data(size_t(6 * n)), grad(size_t(6 * n));
  std::vector<float> reference(size_t(6 * n), 0.0f);
  capture([&] {
    MakeST_check(first.data(), warped.data(), mask.data(), data.data(), grad.data(), h, w, 2,
                 reference.data());
  });
  reference = data;
  const size_t j33 = size_t(kTensorJ33) * n;
  reference[j33 + 6 * w + 5] += 1.0f;             // reported
  reference[j33 + 5 * w + 6] += 0.004f;           // below the absolute threshold
  reference[j33 + 4 * w + 6] += 1.0f;             // row 4: outside the margin
  reference[kTensorJ11 * n + 6 * w + 6] += 1.0f;  // other planes are not compared
  const std::string out = capture([&] {
    MakeST_check(first.data(), warped.data(), mask.data(), data.data(), grad.data(), h, w, 2,
                 reference.data());
  });
  char expected[96];
  snprintf(expected, sizeof expected, "%d %d : %f %f \n", 5, 6, data[j33 + 6 * w + 5],
           reference[j33 + 6 * w + 5]);
  EXPECT_EQ(out, expected);
}

// Weights are scaled by the caller's factors before the comparison, over the whole image.
TEST(TensorChecks, DataGradCheckScalesAndReports) {
  const int w = 3, h = 2, n = w * h;
  std::vector<float> data(size_t(6 * n), 0.0f), grad(size_t(6 * n), 0.0f);
  for (int i = 0; i < n; ++i) {
    data[kTensorJ33 * n + i] = 0.25f;
    grad[kTensorJ33 * n + i] = 1.0f;
  }
  std::vector<float> du(size_t(n), 0.0f), dv(size_t(n), 0.0f), dataW(size_t(n), 0.0f),
      gradW(size_t(n), 0.0f);
  const float dataRef = float(0.5 / std::sqrt(0.25 + 1e-6)),
              gradRef = float(2 * 5 / std::sqrt(1 + 1e-6));
  std::vector<float> dataReference(size_t(n), dataRef), gradReference(size_t(n), gradRef);
  gradReference[1 * w + 2] += 0.02f;  // reported
  dataReference[0] += 0.005f;         // below the threshold
  const std::string out = capture([&] {
    DataGrad_check(data.data(), grad.data(), du.data(), dv.data(), dataW.data(), gradW.data(), h, w,
                   5.0f, 0.5f, 2.0f, dataReference.data(), gradReference.data());
  });
  EXPECT_EQ(dataW, std::vector<float>(size_t(n), dataRef));
  EXPECT_EQ(gradW, std::vector<float>(size_t(n), gradRef));
  char expected[96];
  snprintf(expected, sizeof expected, "%d %d : %f %f : %f %f \n", 2, 1, dataRef, dataRef, gradRef,
           gradRef + 0.02f);
  EXPECT_EQ(out, expected);
}

TEST(TensorChecks, DiffusivityCheckReportsInside) {
  const int w = 13, h = 12, n = w * h;
  std::vector<float> u(size_t(n), 1.0f), v(size_t(n), 2.0f), du(size_t(n), 0.0f),
      dv(size_t(n), 0.0f);
  std::vector<float> diffX(size_t(n), 0.0f), diffY(size_t(n), 0.0f);
  std::vector<float> refX(size_t(n), 1000.0f), refY(size_t(n), 1000.0f);
  refY[5 * w + 7] = 999.0f;  // reported
  refX[2 * w + 2] = 0.0f;    // outside the margin
  const std::string out = capture([&] {
    diffusivity_check(u.data(), v.data(), du.data(), dv.data(), diffX.data(), diffY.data(), h, w,
                      refX.data(), refY.data());
  });
  EXPECT_EQ(diffX, std::vector<float>(size_t(n), 1000.0f));
  EXPECT_EQ(out, "7 5 : 1000.000000 1000.000000 : 1000.000000 999.000000 \n");
}

// A failed runtime call (here the upload of a missing host plane) throws with the
// call's error line.
TEST(TensorChecksFailureTest, FailedUploadThrows) {
  EXPECT_TRUE(trl::testing::failsOnDevice(
      [&] {
        diffusivity_check(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 4, 4, nullptr,
                          nullptr);
      },
      "Cuda error in file 'gpu/OpticalFlowGPU_tensor.cpp' in line [0-9]+ : "));
}

}  // namespace
