// Kernels of the conjugate-gradient unit: the operator and residual against the dense system,
// the preconditioners (singular blocks included), the scaling and vector kernels, and the
// residual diagnostics with the host Gauss-Seidel sweeps.
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "device/device.h"
#include "gpu/solvers.h"
#include "gpu/solvers_pixel.h"
#include "solvers_fixture.h"
#include "system_fixtures.h"

using namespace trl::device;
using trl::test::configurePixels;
using trl::test::DeviceSystem;
using trl::test::GpuPlane;
using trl::test::HostSystem;
using trl::test::randomSystem;

namespace {

// dense * v for the packed two-plane vector v.
std::vector<double> denseProduct(HostSystem& s, const std::vector<float>& v) {
  const std::vector<double> a = trl::test::denseOperator(s);
  // v holds both planes, so n is twice the pixel count. That is the order of the dense matrix and
  // therefore its row stride.
  const size_t n = v.size();
  std::vector<double> out(n, 0.0);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) out[i] += a[i * n + j] * v[j];
  return out;
}

// Two checks of different strength: the plain and opt kernels must agree bit for bit, while the
// dense reference, computed in double, is met only within 1e-5 because the kernels round in float.
TEST(StencilKernels, OperatorAndResidualMatchTheDenseSystem) {
  // Corner, edge and interior pixels; every launch variant gives the same bits.
  for (auto [w, h] : {std::pair{1, 1}, {1, 5}, {6, 1}, {18, 17}}) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h);
    HostSystem s = randomSystem(w, h, 51);
    DeviceSystem d(s);
    GpuPlane p(w, h, 2), q(w, h, 2), qOpt(w, h, 2), r(w, h, 2), rOpt(w, h, 2);
    p.fillRandom(3);
    // Distance in floats from the first plane of a stack to its second. Planes are spaced by the
    // pitch, not the width, so w * h would land inside the first plane whenever there is padding.
    const size_t P = size_t(p.pitch()) * h;
    // Each kernel call below gets a launch configuration of its own, set immediately before it.
    // Keep the pairs together when adding a launch.
    configurePixels(w, h);
    mvm_kernel(d.matrix.data(), p.data(), p.data() + P, h, w, p.pitch(), q.data());
    ASSERT_EQ(cudaConfigureCall(pixelGrid(w, h), pixelBlock(), 2592), cudaSuccess);
    mvm_opt_kernel(d.matrix.data(), p.data(), p.data() + P, h, w, p.pitch(), qOpt.data());
    configurePixels(w, h);
    computeResidual_kernel(d.matrix.data(), d.rhs.data(), p.data(), p.data() + P, h, w, p.pitch(),
                           r.data());
    ASSERT_EQ(cudaConfigureCall(pixelGrid(w, h), pixelBlock(), 2592), cudaSuccess);
    computeResidual_opt_kernel(d.matrix.data(), d.rhs.data(), p.data(), p.data() + P, h, w,
                               p.pitch(), rOpt.data());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_TRUE(trl::test::sameBits(q, qOpt));
    EXPECT_TRUE(trl::test::sameBits(r, rOpt));
    EXPECT_TRUE(q.paddingUntouched());
    EXPECT_TRUE(r.paddingUntouched());
    // download() drops the padding and yields plane 0 followed by plane 1, the same order as the
    // dense rows (du at i, dv at n + i) and as s.rhs, so one index serves all three.
    const std::vector<double> ap = denseProduct(s, p.download());
    const std::vector<float> qv = q.download(), rv = r.download();
    for (size_t i = 0; i < ap.size(); ++i) {
      EXPECT_NEAR(qv[i], ap[i], 1e-5) << i;
      EXPECT_NEAR(rv[i], s.rhs[i] - ap[i], 1e-5) << i;
    }
  }
}

TEST(Preconditioners, BlockJacobiSolvesRegularBlocksAndPassesSingularOnes) {
  // Blocks [a c; c e] and residuals; `solved` says whether |det| > 1e-4 (the last two cases sit
  // on either side of 1e-4 with det = a).
  struct Case {
    float a, c, e, ru, rv;
    bool solved;
  };
  // Case 0: det = 4 * 3 - 1 * 1 = 11, giving (3 * 1 - 1 * 2) / 11 = 1/11 and (4 * 2 - 1 * 1) / 11
  // = 7/11. Case 1 has det 0. Case 2 is invertible, but its det of 1e-5 is below the threshold, so
  // its residual is passed through as well.
  const Case cases[] = {{4, 1, 3, 1, 2, true},
                        {2, 2, 2, 0.5f, -1, false},
                        {1e-3f, 0, 1e-2f, 3, 4, false},
                        {trl::solvers::kDetAbove, 0, 1, 1, 2, true},
                        {trl::solvers::kDetBelow, 0, 1, 1, 2, false}};
  constexpr int n = int(std::size(cases));
  // One row with one case per pixel. The neighbour planes stay 0 from the constructor.
  HostSystem s(n, 1);
  std::vector<float> residual(2 * n);
  for (int x = 0; x < n; ++x) {
    s.m(0, x, 0) = cases[x].a;
    s.m(1, x, 0) = s.m(2, x, 0) = cases[x].c;
    s.m(3, x, 0) = cases[x].e;
    residual[size_t(x)] = cases[x].ru;
    residual[size_t(n + x)] = cases[x].rv;
  }
  DeviceSystem d(s);
  GpuPlane r(n, 1, 2), z(n, 1, 2);
  r.upload(residual);
  configurePixels(n, 1);
  applyBlockJacobiPreconditioner_kernel(d.matrix.data(), r.data(), z.data(), 1, n, r.pitch());
  const std::vector<float> out = z.download();
  for (int x = 0; x < n; ++x) {
    SCOPED_TRACE(x);
    const Case& k = cases[x];
    // Kept in float and in this form because the comparisons below are exact. A reference worked
    // out in double could differ in the last bit.
    const float det = k.a * k.e - k.c * k.c;
    EXPECT_EQ(out[size_t(x)], k.solved ? (k.e * k.ru - k.c * k.rv) / det : k.ru);
    EXPECT_EQ(out[size_t(n + x)], k.solved ? (k.a * k.rv - k.c * k.ru) / det : k.rv);
  }
}

// Each component is divided by its own diagonal entry, taken from plane 0 or 3. The tiny entries
// have both signs, and -0.5 is still used as a divisor, so the size of an entry matters and not
// its sign.
TEST(Preconditioners, JacobiReplacesTinyDiagonalsByOne) {
  HostSystem s(2, 1);
  s.m(0, 0, 0) = 4.0f;
  s.m(3, 0, 0) = 5e-7f;
  s.m(0, 1, 0) = -2e-7f;
  s.m(3, 1, 0) = -0.5f;
  DeviceSystem d(s);
  GpuPlane r(2, 1, 2), z(2, 1, 2);
  // Plane order: u of pixels 0 and 1, then v of pixels 0 and 1. Expected are 2 / 4 = 0.5, 3 / 1 =
  // 3, 7 / 1 = 7 and 1 / -0.5 = -2.
  r.upload({2.0f, 3.0f, 7.0f, 1.0f});
  configurePixels(2, 1);
  applyJacobiPreconditioner_kernel(d.matrix.data(), r.data(), z.data(), 1, 2, r.pitch());
  EXPECT_EQ(z.download(), (std::vector<float>{0.5f, 3.0f, 7.0f, -2.0f}));
}

// Pixels are paired along a row as (0,1) and (2,3), leaving x = 4 alone. For each pair the
// reference takes both block inverses, then corrects each pixel once by the link to its partner,
// which drops terms of second order in the link.
TEST(Preconditioners, DoubleBlockIsTheFirstOrderPairInverse) {
  // Odd width: the last pixel has no partner and gets its own block inverse.
  HostSystem s = randomSystem(5, 3, 61);
  DeviceSystem d(s);
  GpuPlane r(5, 3, 2), z(5, 3, 2);
  r.fillRandom(8);
  configurePixels(5, 3);
  applyDoubleBlockJacobiPreconditioner_kernel(d.matrix.data(), r.data(), z.data(), 3, 5, r.pitch());
  const std::vector<float> rv = r.download(), zv = z.download();
  const size_t n = s.pixels();
  // Solves the 2x2 block [a c; c e] of one pixel in double. It reads only plane 1 for the
  // off-diagonal, which suffices because randomSystem writes the same value to plane 2.
  auto inverse = [&](int x, int y, double u, double v, double& ou, double& ov) {
    const double a = s.m(0, x, y), c = s.m(1, x, y), e = s.m(3, x, y), det = a * e - c * c;
    ou = (e * u - c * v) / det;
    ov = (a * v - c * u) / det;
  };
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; x += 2) {
      const size_t i = size_t(y) * 5 + x;
      double u0, v0;
      inverse(x, y, rv[i], rv[n + i], u0, v0);
      if (x == 4) {
        EXPECT_NEAR(zv[i], u0, 1e-5);
        EXPECT_NEAR(zv[n + i], v0, 1e-5);
        continue;
      }
      double u1, v1, zu0, zv0, zu1, zv1;
      inverse(x + 1, y, rv[i + 1], rv[n + i + 1], u1, v1);
      // Plane 8 is the link to the right neighbour. The same value serves both directions, since
      // the partner's left link holds the same weight.
      const double k = s.m(8, x, y);
      inverse(x, y, rv[i] - k * u1, rv[n + i] - k * v1, zu0, zv0);
      // Uses the uncorrected u0 and v0, not zu0 and zv0. Both pixels are corrected from first-pass
      // values, so neither depends on the other's result.
      inverse(x + 1, y, rv[i + 1] - k * u0, rv[n + i + 1] - k * v0, zu1, zv1);
      EXPECT_NEAR(zv[i], zu0, 1e-5);
      EXPECT_NEAR(zv[n + i], zv0, 1e-5);
      EXPECT_NEAR(zv[i + 1], zu1, 1e-5);
      EXPECT_NEAR(zv[n + i + 1], zv1, 1e-5);
    }
}

TEST(VectorKernels, SaxpyAndScaleAddCoverBothPlanesOnly) {
  const int w = 19, h = 5;
  GpuPlane x(w, h, 2), p(w, h, 2), r(w, h, 2), q(w, h, 2);
  x.fillRandom(1);
  p.fillRandom(2);
  r.fillRandom(3);
  q.fillRandom(4);
  // Both kernels work in place, so the inputs have to be saved before the first launch.
  const std::vector<float> x0 = x.download(), p0 = p.download(), r0 = r.download(),
                           q0 = q.download();
  // The two planes are contiguous rows of one stack, so they are processed as a single plane of 2
  // * h rows. The grid is doubled in y to match the height passed to the kernels.
  const dim3 grid(pixelGrid(w, h).x, 2 * pixelGrid(w, h).y);
  ASSERT_EQ(cudaConfigureCall(grid, pixelBlock()), cudaSuccess);
  mySaxpy2_kernel(x.data(), p.data(), 0.75f, r.data(), q.data(), -1.5f, 2 * h, w, x.pitch());
  ASSERT_EQ(cudaConfigureCall(grid, pixelBlock()), cudaSuccess);
  // Has to follow mySaxpy2_kernel, which reads p: the expected x is built from the old p, and this
  // call overwrites p with p * 3 + q.
  Scale_and_Add_kernel(p.data(), q.data(), 3.0f, 2 * h, w, p.pitch());
  const std::vector<float> x1 = x.download(), p1 = p.download(), r1 = r.download();
  for (size_t i = 0; i < x0.size(); ++i) {
    // x and r are expected with one rounding per element, as std::fma gives. A separate multiply
    // and add could differ in the last bit and fail the exact comparison.
    EXPECT_EQ(x1[i], std::fma(p0[i], 0.75f, x0[i]));
    EXPECT_EQ(r1[i], std::fma(q0[i], -1.5f, r0[i]));
    EXPECT_EQ(p1[i], p0[i] * 3.0f + q0[i]);
  }
  for (GpuPlane* v : {&x, &p, &r, &q}) EXPECT_TRUE(v->paddingUntouched());
}

TEST(ScalingKernels, RowScalingAndItsInverse) {
  HostSystem s(2, 1);
  // Pixel 0 has large diagonals (scaled), pixel 1 small ones (left alone).
  const float diag[2][2] = {{16.0f, 25.0f}, {2.0f, -9.0f}};
  for (int x = 0; x < 2; ++x) {
    s.m(0, x, 0) = diag[x][0];
    s.m(3, x, 0) = diag[x][1];
    for (int k : {1, 2, 4, 6, 8, 10}) s.m(k, x, 0) = 10.0f;
    s.b(0, x, 0) = 8.0f;
    s.b(1, x, 0) = 10.0f;
  }
  DeviceSystem d(s);
  GpuPlane scale(2, 1, 2), out(2, 1, 2);
  configurePixels(2, 1);
  // Matrix and right-hand side are scaled in place on the device, while the host system s keeps
  // its original values.
  applyRowScaling_kernel(d.matrix.data(), d.rhs.data(), scale.data(), 1, 2, d.pitch());
  const std::vector<float> m = d.matrix.download(), b = d.rhs.download();
  // Square roots of the diagonals for pixel 0, sqrt(16) = 4 and sqrt(25) = 5, and 1 for the pixel
  // left alone. Stored as plane 0 for both pixels, then plane 1.
  EXPECT_EQ(scale.download(), (std::vector<float>{4.0f, 1.0f, 5.0f, 1.0f}));
  // Packed index is plane * 2 + x, so even indices belong to pixel 0 and odd ones to pixel 1.
  EXPECT_EQ(m[0], 1.0f);       // A00 / 16
  EXPECT_EQ(m[1], 2.0f);       // 2 / 1
  EXPECT_EQ(m[6], 1.0f);       // A11 / 25
  EXPECT_EQ(m[7], -9.0f);      // -9 / 1
  EXPECT_EQ(m[2], 0.5f);       // plane 1 / sqrt(16 * 25)
  EXPECT_EQ(m[3], 10.0f);      // plane 1, unscaled pixel
  EXPECT_EQ(m[2 * 10], 0.5f);  // plane 10 likewise
  EXPECT_EQ(m[2 * 5], 0.0f);   // odd twins are not touched
  // Right-hand side of pixel 0: 8 / 4 = 2 and 10 / 5 = 2. Pixel 1 keeps 8 and 10.
  EXPECT_EQ(b, (std::vector<float>{2.0f, 8.0f, 2.0f, 10.0f}));
  GpuPlane x(2, 1, 2);
  x.upload({8.0f, 3.0f, 10.0f, 7.0f});
  configurePixels(2, 1);
  // Divides by the stored factors: 8 / 4 = 2 and 10 / 5 = 2 for pixel 0, while pixel 1 keeps 3 and
  // 7.
  inverseScaling_kernel(scale.data(), x.data(), out.data(), 1, 2, x.pitch());
  EXPECT_EQ(out.download(), (std::vector<float>{2.0f, 3.0f, 2.0f, 7.0f}));
}

TEST(ElementKernels, Add1AndScale1) {
  GpuPlane a(17, 2), b(17, 2);
  a.fillRandom(1);
  b.fillRandom(2);
  const std::vector<float> a0 = a.download(), b0 = b.download();
  configurePixels(17, 2);
  Add1_kernel(a.data(), b.data(), 2, 17, a.pitch());
  configurePixels(17, 2);
  Scale1_kernel(a.data(), 2, 17, a.pitch(), -2.0f);
  const std::vector<float> a1 = a.download();
  // Exact comparison works here because multiplying by -2 adds no rounding, so the float sum is
  // the only rounded step.
  for (size_t i = 0; i < a0.size(); ++i) EXPECT_EQ(a1[i], (a0[i] + b0[i]) * -2.0f);
  EXPECT_TRUE(a.paddingUntouched());
}

TEST(ResidualDiagnostics, SumOfSquaresInIndexOrder) {
  HostSystem s = randomSystem(7, 4, 71);
  std::vector<float> du = GpuPlane::randomValues(s.pixels(), 1, -1, 1);
  std::vector<float> dv = GpuPlane::randomValues(s.pixels(), 2, -1, 1);
  // computeResidual takes host arrays, so any device buffers it allocates are its own to free. An
  // unchanged count afterwards shows that none is left over.
  const size_t live = liveAllocationCount();
  const float residual =
      computeResidual(s.matrix.data(), s.rhs.data(), du.data(), dv.data(), s.height, s.width);
  EXPECT_EQ(liveAllocationCount(), live);
  // The same residual planes summed on the host, in index order, in float.
  DeviceSystem d(s);
  GpuPlane x(7, 4, 2), r(7, 4, 2);
  std::vector<float> packed = du;
  packed.insert(packed.end(), dv.begin(), dv.end());
  x.upload(packed);
  configurePixels(7, 4);
  computeResidual_kernel(d.matrix.data(), d.rhs.data(), x.data(), x.data() + x.pitch() * 4, 4, 7,
                         x.pitch(), r.data());
  // Float addition depends on order, so the exact match below needs a float accumulator and the
  // same element order. download() also keeps the padding values out of the sum.
  float expected = 0.0f;
  for (float v : r.download()) expected = expected + v * v;
  EXPECT_EQ(residual, expected);
  EXPECT_GT(residual, 0.0f);
}

TEST(GaussSeidel, PrintsTheResidualOfEverySweepAndConverges) {
  HostSystem s = randomSystem(6, 5, 73);
  std::vector<float> du(s.pixels(), 0.0f), dv(s.pixels(), 0.0f);
  ::testing::internal::CaptureStdout();
  GaussSeidel(s.matrix.data(), s.rhs.data(), du.data(), dv.data(), s.height, s.width, 1.0f, 40);
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::istringstream lines(out);
  std::string line;
  int expectedSweep = 0;
  // -1 marks "no line read yet". The pattern below admits no minus sign, so a parsed residual
  // cannot be mistaken for it, and empty output fails the check on first.
  double first = -1, last = -1;
  while (std::getline(lines, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, std::regex("(\\d+) (\\d+\\.\\d{6})"))) << line;
    EXPECT_EQ(std::stoi(m[1]), expectedSweep++);
    last = std::stod(m[2]);
    if (first < 0) first = last;
  }
  // 40 sweeps print 41 lines, numbered 0 to 40.
  EXPECT_EQ(expectedSweep, 41);
  EXPECT_GT(first, 0.01);
  // With six printed decimals, the last line must read 0.000000 to pass. The check after it
  // recomputes the residual from du and dv, which allows a far tighter bound.
  EXPECT_LT(last, 1e-6);
  // The sweep's values: at the converged point the residual is tiny.
  EXPECT_LT(computeResidual(s.matrix.data(), s.rhs.data(), du.data(), dv.data(), 5, 6), 1e-9f);
}

}  // namespace
