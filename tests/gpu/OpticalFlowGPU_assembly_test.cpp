// Match-term weights and system assembly: the twelve-plane layout at borders and corners, the
// data and match terms, the unscaled variant, the fused sweep against the kernel sequence,
// and the host-side check.
#include "gpu/OpticalFlowGPU_assembly.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "gpu/OpticalFlowGPU_tensor.h"
#include "support/device_failure.h"
#include "system_fixtures.h"

using namespace trl::device;
using trl::test::configurePixels;
using trl::test::GpuPlane;
using trl::test::sameBits;
using trl::test::ScopedThreads;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Every plane of one system's inputs and outputs for a width x height level.
struct System {
  int w, h;
  GpuPlane dataW, gradW, matchSum, matchRhsU, matchRhsV, dataT, gradT, u, v, du, diffX, diffY;
  GpuPlane matrix, rhs;
  System(int width, int height)
      : w(width),
        h(height),
        dataW(w, h),
        gradW(w, h),
        matchSum(w, h),
        matchRhsU(w, h),
        matchRhsV(w, h),
        dataT(w, h, kTensorPlanes),
        gradT(w, h, kTensorPlanes),
        u(w, h),
        v(w, h),
        du(w, h, 2),
        diffX(w, h),
        diffY(w, h),
        matrix(w, h, kMatrixPlanes),
        rhs(w, h, kRhsPlanes) {}
  int pitch() const { return u.pitch(); }
  float* dv() const { return du.data() + size_t(du.pitch()) * h; }
  float at(GpuPlane& p, int k, int x, int y) { return p.at(x, k * h + y); }
  void makeMatrix(float alpha) {
    configurePixels(w, h);
    MakeMatrix_kernel(matrix.data(), rhs.data(), dataW.data(), gradW.data(), matchSum.data(),
                      dataT.data(), gradT.data(), matchRhsU.data(), matchRhsV.data(), u.data(),
                      v.data(), diffX.data(), diffY.data(), h, w, pitch(), 5.0f, alpha);
  }
};

void setAll(GpuPlane& p, float value) {
  for (int r = 0; r < p.rows(); ++r)
    for (int x = 0; x < p.width(); ++x) p.at(x, r) = value;
}

// Without data and match terms (mask 0, no matches) a pixel is pure smoothness: A00 = A11 =
// alpha * (sum of its existing link diffusivities), A01 = A10 = 0, each existing neighbour's
// even plane -alpha d (0 across the border), rhs = alpha sum d (u(n) - u(i)). The odd twin
// planes are not written, and the unused last column of diffX and last row of diffY not read.
TEST(MakeMatrix, PureSmoothnessLayoutWithBordersAndCorners) {
  const int w = 5, h = 4;
  const float alpha = 30.0f;
  System s(w, h);
  for (GpuPlane* p : {&s.dataT, &s.gradT, &s.matchSum, &s.matchRhsU, &s.matchRhsV}) setAll(*p, 0);
  s.dataW.fillRandom(1, 0, 1000);
  s.gradW.fillRandom(2, 0, 1000);
  s.u.fillRandom(3, -2, 2);
  s.v.fillRandom(4, -2, 2);
  s.diffX.fillRandom(5, 0.1f, 1000);
  s.diffY.fillRandom(6, 0.1f, 1000);
  // The links out of the image are never read: NaN there must not reach the system.
  for (int y = 0; y < h; ++y) s.diffX.at(w - 1, y) = kNaN;
  for (int x = 0; x < w; ++x) s.diffY.at(x, h - 1) = kNaN;
  s.makeMatrix(alpha);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      struct Link {
        bool inside;
        int plane, nx, ny;
        double d;
      } links[] = {
          {y > 0, kMatrixUp, x, y - 1, y > 0 ? s.diffY.at(x, y - 1) : 0.0},
          {x > 0, kMatrixLeft, x - 1, y, x > 0 ? s.diffX.at(x - 1, y) : 0.0},
          {x < w - 1, kMatrixRight, x + 1, y, s.diffX.at(x, y)},
          {y < h - 1, kMatrixDown, x, y + 1, s.diffY.at(x, y)},
      };
      double diag = 0, b0 = 0, b1 = 0;
      for (const Link& l : links) {
        const double sa = l.inside ? alpha * l.d : 0.0;
        EXPECT_NEAR(s.at(s.matrix, l.plane, x, y), -sa, 1e-6 * sa)
            << x << "," << y << "," << l.plane;
        EXPECT_EQ(s.at(s.matrix, l.plane + 1, x, y), GpuPlane::kPad) << "twin plane written";
        if (!l.inside) continue;
        diag += sa;
        b0 += sa * (s.u.at(l.nx, l.ny) - s.u.at(x, y));
        b1 += sa * (s.v.at(l.nx, l.ny) - s.v.at(x, y));
      }
      EXPECT_NEAR(s.at(s.matrix, kMatrixA00, x, y), diag, 1e-6 * diag);
      EXPECT_NEAR(s.at(s.matrix, kMatrixA11, x, y), diag, 1e-6 * diag);
      EXPECT_EQ(s.at(s.matrix, kMatrixA01, x, y), 0.0f);
      EXPECT_EQ(s.at(s.matrix, kMatrixA10, x, y), 0.0f);
      EXPECT_NEAR(s.at(s.rhs, kRhsU, x, y), b0, 1e-4 * diag);
      EXPECT_NEAR(s.at(s.rhs, kRhsV, x, y), b1, 1e-4 * diag);
    }
  // A corner has exactly two neighbour coefficients.
  EXPECT_EQ(s.at(s.matrix, kMatrixUp, 0, 0), 0.0f);
  EXPECT_EQ(s.at(s.matrix, kMatrixLeft, 0, 0), 0.0f);
  EXPECT_LT(s.at(s.matrix, kMatrixRight, 0, 0), 0.0f);
  EXPECT_LT(s.at(s.matrix, kMatrixDown, 0, 0), 0.0f);
  EXPECT_TRUE(s.matrix.paddingUntouched());
  EXPECT_TRUE(s.rhs.paddingUntouched());
}

// A 1 x 1 level has no neighbours: the data and match terms alone, a symmetric block.
TEST(MakeMatrix, SinglePixelHoldsDataAndMatchTermsOnly) {
  System s(1, 1);
  const float J[6] = {2, 3, 4, 0.5f, -1, 1.5f}, G[6] = {0.25f, 0.75f, 1, -0.5f, 2, -3};
  for (int k = 0; k < 6; ++k) {
    s.dataT.at(0, k) = J[k];
    s.gradT.at(0, k) = G[k];
  }
  s.dataW.at(0, 0) = 0.5f;
  s.gradW.at(0, 0) = 4;
  s.matchSum.at(0, 0) = 10;
  s.matchRhsU.at(0, 0) = 7;
  s.matchRhsV.at(0, 0) = -9;
  s.u.at(0, 0) = s.v.at(0, 0) = 1;
  s.diffX.at(0, 0) = s.diffY.at(0, 0) = 1000;
  s.makeMatrix(30);
  EXPECT_EQ(s.at(s.matrix, kMatrixA00, 0, 0), 10 + (0.5f * 2 + 4 * 0.25f));
  EXPECT_EQ(s.at(s.matrix, kMatrixA11, 0, 0), 10 + (0.5f * 3 + 4 * 0.75f));
  EXPECT_EQ(s.at(s.matrix, kMatrixA01, 0, 0), 0.5f * 0.5f + 4 * -0.5f);
  EXPECT_EQ(s.at(s.matrix, kMatrixA10, 0, 0), s.at(s.matrix, kMatrixA01, 0, 0));
  for (int k : {kMatrixUp, kMatrixLeft, kMatrixRight, kMatrixDown})
    EXPECT_EQ(s.at(s.matrix, k, 0, 0), 0.0f) << k;
  EXPECT_EQ(s.at(s.rhs, kRhsU, 0, 0), -0.5f * -1 - 4 * 2.0f - 7);
  EXPECT_EQ(s.at(s.rhs, kRhsV, 0, 0), -0.5f * 1.5f - 4 * -3.0f + 9);
}

// The check variant takes diffusivities that already contain alpha.
TEST(MakeMatrix, DummyVariantUsesDiffusivitiesUnscaled) {
  const int w = 13, h = 9;
  const float alpha = 30.0f;
  System a(w, h), b(w, h);
  uint32_t seed = 10;
  for (System* s : {&a, &b}) {
    seed = 10;
    for (GpuPlane* p : {&s->dataW, &s->gradW, &s->matchSum, &s->matchRhsU, &s->matchRhsV, &s->dataT,
                        &s->gradT, &s->u, &s->v, &s->diffX, &s->diffY})
      p->fillRandom(seed++);
  }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      b.diffX.at(x, y) *= alpha;
      b.diffY.at(x, y) *= alpha;
    }
  a.makeMatrix(alpha);
  configurePixels(w, h);
  MakeMatrix_dummy_kernel(b.matrix.data(), b.rhs.data(), b.dataW.data(), b.gradW.data(),
                          b.matchSum.data(), b.dataT.data(), b.gradT.data(), b.matchRhsU.data(),
                          b.matchRhsV.data(), b.u.data(), b.v.data(), b.diffX.data(),
                          b.diffY.data(), h, w, b.pitch(), 5.0f, 77.0f);
  EXPECT_TRUE(sameBits(a.matrix, b.matrix));
  EXPECT_TRUE(sameBits(a.rhs, b.rhs));
}

// ---- Match term ---------------------------------------------------------------------------

struct MatchCase {
  const char* name;
  float weights[2];  // layers 0 and 1
  float mu[2], mv[2];
  double sum, rhsU, rhsV;
};

// u = 2, v = -1, du = 0.5, dv = 0.25, beta = 300.
TEST(MatchFactor, WeightsPerLayer) {
  const double beta = 300, u = 2, v = -1, uu = 2.5, vv = -0.75;
  auto w = [&](double c, double mu, double mv) {
    return c * beta / std::sqrt((uu - mu) * (uu - mu) + (vv - mv) * (vv - mv) + 1e-6);
  };
  const double wExact = 0.5 * beta * 1000, wFar = w(1, 5, 3), wNear = w(0.25, 2, -1);
  const MatchCase cases[] = {
      {"no match", {0, 0}, {5, 5}, {3, 3}, 0, 0, 0},
      {"negative weight", {-1, 0}, {5, 5}, {3, 3}, 0, 0, 0},
      {"NaN weight", {kNaN, 0}, {5, 5}, {3, 3}, 0, 0, 0},
      {"match at u + du",
       {0.5f, 0},
       {2.5f, 0},
       {-0.75f, 0},
       wExact,
       (u - 2.5) * wExact,
       (v + 0.75) * wExact},
      {"second layer only", {0, 1}, {0, 5}, {0, 3}, wFar, (u - 5) * wFar, (v - 3) * wFar},
      {"both layers", {0.25f, 1}, {2, 5}, {-1, 3}, wNear + wFar, (u - 5) * wFar, (v - 3) * wFar},
  };
  const int n = int(std::size(cases)), h = 1, layers = 2;
  GpuPlane u0(n, h), v0(n, h), du(n, h), dv(n, h), mu(n, h, layers), mv(n, h, layers),
      mw(n, h, layers), sum(n, h), ru(n, h), rv(n, h);
  for (int x = 0; x < n; ++x) {
    u0.at(x, 0) = 2, v0.at(x, 0) = -1, du.at(x, 0) = 0.5f, dv.at(x, 0) = 0.25f;
    for (int k = 0; k < layers; ++k) {
      mw.at(x, k) = cases[x].weights[k];
      mu.at(x, k) = cases[x].mu[k];
      mv.at(x, k) = cases[x].mv[k];
    }
  }
  configurePixels(n, h);
  MatchFactor_kernel(u0.data(), v0.data(), du.data(), dv.data(), mu.data(), mv.data(), mw.data(),
                     sum.data(), ru.data(), rv.data(), layers, h, n, u0.pitch(), float(beta));
  for (int x = 0; x < n; ++x) {
    const MatchCase& c = cases[x];
    EXPECT_NEAR(sum.at(x, 0), c.sum, 1e-6 * c.sum) << c.name;
    EXPECT_NEAR(ru.at(x, 0), c.rhsU, 1e-6 * std::fabs(c.rhsU)) << c.name;
    EXPECT_NEAR(rv.at(x, 0), c.rhsV, 1e-6 * std::fabs(c.rhsV)) << c.name;
  }
  EXPECT_TRUE(sum.paddingUntouched());
}

// The row paths of the three kernels against their per-pixel forms, bit for bit, on the
// standard grid and on one that covers only part of the image (16 x 16 of 37 x 19), with
// two match layers holding NaN and non-positive weights, and a match whose offset u - matchU
// is -0 (its right-hand side from a sum of 0 is +0, the bare product -0).
TEST(AssemblyKernels, RowPathsMatchThePerPixelForms) {
  const int w = 37, h = 19, layers = 2;
  for (const dim3 grid : {pixelGrid(w, h), dim3(1, 1)}) {
    SCOPED_TRACE(grid.x == 1 ? "partial grid" : "full grid");
    System a(w, h), b(w, h);
    GpuPlane mu(w, h, layers), mv(w, h, layers), mw(w, h, layers);
    mu.fillRandom(1, -4, 4);
    mv.fillRandom(2, -4, 4);
    mw.fillRandom(3, -0.5f, 1);
    mw.at(4, 2) = kNaN;
    for (System* s : {&a, &b}) {
      uint32_t seed = 60;
      for (GpuPlane* p :
           {&s->dataW, &s->gradW, &s->dataT, &s->gradT, &s->u, &s->v, &s->du, &s->diffX, &s->diffY})
        p->fillRandom(seed++);
      s->u.at(5, 3) = -0.0f;
    }
    mu.at(5, 3) = 0.0f;
    mw.at(5, 3) = 0.5f;
    mw.at(5, h + 3) = 0.0f;  // no match in the second layer
    const int p = a.pitch();
    for (bool plain : {false, true}) {
      System& s = plain ? b : a;
      ASSERT_EQ(cudaConfigureCall(grid, pixelBlock()), cudaSuccess);
      (plain ? perPixel::MatchFactor_kernel : MatchFactor_kernel)(
          s.u.data(), s.v.data(), s.du.data(), s.dv(), mu.data(), mv.data(), mw.data(),
          s.matchSum.data(), s.matchRhsU.data(), s.matchRhsV.data(), layers, h, w, p, 300);
      ASSERT_EQ(cudaConfigureCall(grid, pixelBlock()), cudaSuccess);
      (plain ? perPixel::MakeMatrix_kernel : MakeMatrix_kernel)(
          s.matrix.data(), s.rhs.data(), s.dataW.data(), s.gradW.data(), s.matchSum.data(),
          s.dataT.data(), s.gradT.data(), s.matchRhsU.data(), s.matchRhsV.data(), s.u.data(),
          s.v.data(), s.diffX.data(), s.diffY.data(), h, w, p, 5, 30);
    }
    EXPECT_TRUE(sameBits(a.matchSum, b.matchSum));
    EXPECT_FALSE(std::signbit(b.matchRhsU.at(5, 3)));
    EXPECT_TRUE(sameBits(a.matchRhsU, b.matchRhsU));
    EXPECT_TRUE(sameBits(a.matchRhsV, b.matchRhsV));
    EXPECT_TRUE(sameBits(a.matrix, b.matrix));
    EXPECT_TRUE(sameBits(a.rhs, b.rhs));
    for (bool plain : {false, true}) {
      System& s = plain ? b : a;
      ASSERT_EQ(cudaConfigureCall(grid, pixelBlock()), cudaSuccess);
      (plain ? perPixel::MakeMatrix_dummy_kernel : MakeMatrix_dummy_kernel)(
          s.matrix.data(), s.rhs.data(), s.dataW.data(), s.gradW.data(), s.matchSum.data(),
          s.dataT.data(), s.gradT.data(), s.matchRhsU.data(), s.matchRhsV.data(), s.u.data(),
          s.v.data(), s.diffX.data(), s.diffY.data(), h, w, p, 5, 30);
    }
    EXPECT_TRUE(sameBits(a.matrix, b.matrix));
    EXPECT_TRUE(sameBits(a.rhs, b.rhs));
  }
}

// ---- Fused sweep --------------------------------------------------------------------------

struct Level {
  int w, h, layers;
};

// The fused sweep writes the same bits into every plane as the kernel sequence of one
// fixed-point iteration, padding included, on one thread and on several, at sizes down to
// 1 x 1 and with non-positive and NaN match weights.
TEST(AssembleSystem, FusedSweepMatchesTheKernelSequence) {
  const Level levels[] = {{1, 1, 1}, {2, 3, 1}, {3, 1, 2}, {17, 5, 1}, {40, 37, 2}, {211, 97, 1}};
  const float alpha = 30, beta = 300, gamma = 5;
  for (const Level& l : levels) {
    SCOPED_TRACE(std::to_string(l.w) + "x" + std::to_string(l.h));
    System a(l.w, l.h), b(l.w, l.h);
    GpuPlane mu(l.w, l.h, l.layers), mv(l.w, l.h, l.layers), mw(l.w, l.h, l.layers);
    mu.fillRandom(1, -4, 4);
    mv.fillRandom(2, -4, 4);
    mw.fillRandom(3, -0.5f, 1);
    mw.at(0, 0) = kNaN;
    for (System* s : {&a, &b}) {
      s->dataT.fillRandom(4, 0, 2);
      s->gradT.fillRandom(5, 0, 2);
      s->u.fillRandom(6, -3, 3);
      s->v.fillRandom(7, -3, 3);
      s->du.fillRandom(8, -0.5f, 0.5f);
    }
    const int h = l.h, w = l.w, p = a.pitch();
    gDiffusivity(a.u.data(), a.v.data(), a.du.data(), a.dv(), a.diffX.data(), a.diffY.data(), h, w,
                 p);
    configurePixels(w, h);
    DataFactor_kernel(a.dataT.data(), a.du.data(), a.dv(), a.dataW.data(), h, w, p);
    configurePixels(w, h);
    GradientFactor_kernel(a.gradT.data(), a.du.data(), a.dv(), a.gradW.data(), h, w, p, gamma);
    configurePixels(w, h);
    MatchFactor_kernel(a.u.data(), a.v.data(), a.du.data(), a.dv(), mu.data(), mv.data(), mw.data(),
                       a.matchSum.data(), a.matchRhsU.data(), a.matchRhsV.data(), l.layers, h, w, p,
                       beta);
    a.makeMatrix(alpha);
    {
      ScopedThreads one(l.w > 100 ? 1 : 3);
      gAssembleSystem(b.u.data(), b.v.data(), b.du.data(), b.dv(), mu.data(), mv.data(), mw.data(),
                      l.layers, b.dataT.data(), b.gradT.data(), b.dataW.data(), b.gradW.data(),
                      b.matchSum.data(), b.matchRhsU.data(), b.matchRhsV.data(), b.diffX.data(),
                      b.diffY.data(), b.matrix.data(), b.rhs.data(), h, w, p, alpha, beta, gamma);
    }
    EXPECT_TRUE(sameBits(a.diffX, b.diffX));
    EXPECT_TRUE(sameBits(a.diffY, b.diffY));
    EXPECT_TRUE(sameBits(a.dataW, b.dataW));
    EXPECT_TRUE(sameBits(a.gradW, b.gradW));
    EXPECT_TRUE(sameBits(a.matchSum, b.matchSum));
    EXPECT_TRUE(sameBits(a.matchRhsU, b.matchRhsU));
    EXPECT_TRUE(sameBits(a.matchRhsV, b.matchRhsV));
    EXPECT_TRUE(sameBits(a.matrix, b.matrix));
    EXPECT_TRUE(sameBits(a.rhs, b.rhs));
  }
}

// ---- Check --------------------------------------------------------------------------------

// Packed host planes of a w x h system for the check.
struct HostSystem {
  int n;
  std::vector<float> dataW, gradW, matchSum, dataT, gradT, rhsU, rhsV, u, v, diffX, diffY;
  std::vector<float> matrix, rhs;
  HostSystem(int w, int h) : n(w * h) {
    uint32_t seed = 20;
    for (std::vector<float>* p : {&dataW, &gradW, &matchSum, &rhsU, &rhsV, &u, &v, &diffX, &diffY})
      *p = GpuPlane::randomValues(size_t(n), seed++, 0.5f, 2);
    dataT = GpuPlane::randomValues(size_t(6 * n), seed++, 0.5f, 2);
    gradT = GpuPlane::randomValues(size_t(6 * n), seed++, 0.5f, 2);
    matrix.assign(size_t(12 * n), kNaN);
    rhs.assign(size_t(2 * n), kNaN);
  }
  void check(int w, int h, std::vector<float>& reference) {
    CreateMatrix_check(matrix.data(), rhs.data(), dataW.data(), gradW.data(), matchSum.data(),
                       dataT.data(), gradT.data(), rhsU.data(), rhsV.data(), u.data(), v.data(),
                       diffX.data(), diffY.data(), h, w, 5.0f, 30.0f, reference.data(), nullptr);
  }
};

// The check returns the system of the unscaled kernel (odd twins 0) and reports only the
// compared planes inside the 5-pixel margin whose relative difference exceeds 0.001.
TEST(CreateMatrixCheck, ReturnsTheSystemAndReportsDifferencesInside) {
  const int w = 12, h = 13;
  HostSystem hs(w, h);
  std::vector<float> reference(size_t(12 * w * h), 0.0f);
  hs.check(w, h, reference);  // first run: obtain the computed system
  reference = hs.matrix;
  const int n = w * h;
  EXPECT_EQ(hs.matrix[size_t(kMatrixUpV) * n + 3 * w + 4], 0.0f);
  // A00 at (1, 1) from the host formula with unscaled diffusivities.
  const int i = 1 * w + 1;
  float a00 = hs.matchSum[i] + (hs.dataW[i] * hs.dataT[i] + hs.gradW[i] * hs.gradT[i]);
  for (float d : {hs.diffY[i - w], hs.diffX[i - 1], hs.diffX[i], hs.diffY[i]}) a00 = a00 + d;
  EXPECT_EQ(hs.matrix[i], a00);

  reference[size_t(kMatrixRight) * n + 6 * w + 5] *= 1.01f;  // inside: reported
  reference[size_t(kMatrixA01) * n + 5 * w + 6] *= 1.0005f;  // below the threshold
  reference[size_t(kMatrixA00) * n + 4 * w + 5] *= 2.0f;     // row 4: outside the margin
  reference[size_t(kMatrixUpV) * n + 6 * w + 6] = 5.0f;      // twin plane: not compared
  testing::internal::CaptureStdout();
  hs.check(w, h, reference);
  const std::string out = testing::internal::GetCapturedStdout();
  char expected[128];
  const float computed = hs.matrix[size_t(kMatrixRight) * n + 6 * w + 5];
  snprintf(expected, sizeof expected, "%d %d : %f %f \n", 5, 6, computed, computed * 1.01f);
  EXPECT_EQ(out, expected);
}

// A failed runtime call (here the upload of a missing host plane) throws with the
// call's error line.
TEST(CreateMatrixCheckFailureTest, FailedUploadThrows) {
  EXPECT_TRUE(trl::testing::failsOnDevice(
      [&] {
        CreateMatrix_check(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr, nullptr, nullptr, 4, 4, 5, 30, nullptr,
                           nullptr);
      },
      "Cuda error in file 'gpu/OpticalFlowGPU_assembly.cpp' in line [0-9]+ : "));
}

}  // namespace
