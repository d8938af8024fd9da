// Preconditioned conjugate gradients: the fused sweeps against the one-kernel-per-step
// sequence bit for bit, thread independence, known answers, the host-array entry and the
// failing checkpoint.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "device/device.h"
#include "gpu/solvers.h"
#include "solvers_fixture.h"
#include "support/device_failure.h"
#include "system_fixtures.h"

using namespace trl::device;
using trl::test::DeviceCG;
using trl::test::DeviceSystem;
using trl::test::GpuPlane;
using trl::test::HostSystem;
using trl::test::randomSystem;
using trl::test::ScopedThreads;

namespace {

using Solver = void (*)(float*, float*, float*, float*, int, int, int, int, CGtmp);

// One solve from a random start on fresh scratch; x and every scratch buffer are kept.
struct Solve {
  GpuPlane x;
  DeviceCG cg;
  Solve(HostSystem& s, DeviceSystem& d, Solver solver, int iterations, uint32_t seed = 7)
      : x(s.width, s.height, 2), cg(s.width, s.height) {
    x.fillRandom(seed, -0.5f, 0.5f);
    const size_t P = size_t(x.pitch()) * s.height;
    solver(d.matrix.data(), d.rhs.data(), x.data(), x.data() + P, s.height, s.width, x.pitch(),
           iterations, cg.tmp());
  }
};

::testing::AssertionResult sameStack(GpuPlane& a, GpuPlane& b) {
  return trl::test::sameBits(a.data(), b.data(), size_t(a.pitch()) * a.rows());
}

::testing::AssertionResult sameRun(Solve& a, Solve& b) {
  for (auto [pa, pb] : {std::pair{&a.x, &b.x},
                        {&a.cg.residual, &b.cg.residual},
                        {&a.cg.precond, &b.cg.precond},
                        {&a.cg.searchDir, &b.cg.searchDir},
                        {&a.cg.product, &b.cg.product},
                        {&a.cg.spare, &b.cg.spare}})
    if (auto r = sameStack(*pa, *pb); !r) return r;
  return ::testing::AssertionSuccess();
}

struct Shape {
  int width, height;
};

// Odd extents: single pixels, single rows and columns, chunks that cross rows, bands and the
// plane boundary (66 000 and 132 000 pixels give several workers).
constexpr Shape kShapes[] = {{1, 1},   {1, 7},    {9, 1},     {17, 3},
                             {37, 19}, {130, 70}, {300, 220}, {401, 330}};

TEST(FusedPCG, MatchesKernelSequenceBitForBit) {
  for (const Shape& shape : kShapes) {
    HostSystem s = randomSystem(shape.width, shape.height, 11);
    DeviceSystem d(s);
    for (int iterations : {0, 1, 3, 10}) {
      SCOPED_TRACE(::testing::Message()
                   << shape.width << "x" << shape.height << ", " << iterations << " iterations");
      Solve plain(s, d, trl::solvers::kernelPCG, iterations);
      Solve fused(s, d, trl::solvers::fusedPCG, iterations);
      EXPECT_TRUE(sameRun(plain, fused));
      // Pitch columns of x are never touched; the spare buffer is never written.
      EXPECT_TRUE(fused.x.paddingUntouched());
      for (float v : fused.cg.spare.download()) ASSERT_EQ(v, GpuPlane::kPad);
    }
  }
}

// Rows that cross a dozen or more inner-product chunks, with bands of several rows (one and
// three threads): a band's run buffer once overflowed from width 45000 on.
TEST(FusedPCG, WideRowsMatchKernelSequence) {
  for (const Shape& shape : {Shape{45000, 7}, Shape{50000, 7}, Shape{57000, 7}}) {
    HostSystem s = randomSystem(shape.width, shape.height, 31);
    DeviceSystem d(s);
    for (int threads : {1, 3}) {
      SCOPED_TRACE(::testing::Message()
                   << shape.width << "x" << shape.height << ", " << threads << " threads");
      ScopedThreads scope(threads);
      Solve plain(s, d, trl::solvers::kernelPCG, 3);
      Solve fused(s, d, trl::solvers::fusedPCG, 3);
      EXPECT_TRUE(sameRun(plain, fused));
    }
  }
}

TEST(FusedPCG, EarlyStopsMatchKernelSequence) {
  // Uncoupled blocks with the block-Jacobi preconditioner converge in one iteration, so the
  // second stops at the r.z check with a search-direction update still pending; a system
  // already solved (rhs = 0, x = 0) stops at the first check.
  HostSystem blocks = randomSystem(45, 23, 3, /*links=*/false);
  DeviceSystem dBlocks(blocks);
  Solve plain(blocks, dBlocks, trl::solvers::kernelPCG, 5);
  Solve fused(blocks, dBlocks, trl::solvers::fusedPCG, 5);
  EXPECT_TRUE(sameRun(plain, fused));

  HostSystem zero = randomSystem(45, 23, 3);
  std::fill(zero.rhs.begin(), zero.rhs.end(), 0.0f);
  DeviceSystem dZero(zero);
  GpuPlane x(45, 23, 2);
  x.upload(std::vector<float>(2 * 45 * 23, 0.0f));
  DeviceCG cg(45, 23);
  gPCG(dZero.matrix.data(), dZero.rhs.data(), x.data(), x.data() + x.pitch() * 23, 23, 45,
       x.pitch(), 10, cg.tmp());
  for (float v : x.download()) ASSERT_EQ(v, 0.0f);
}

// The operator sweeps read each shared value once when the system holds it twice; a system
// whose twins differ at a single pixel (in the last band, where one band's check could be
// overlooked) is solved from the planes as they stand, bit for bit as the kernel sequence.
TEST(FusedPCG, UnequalTwinsMatchKernelSequence) {
  struct Change {
    const char* name;
    int plane, x, y;
  };
  const int w = 401, h = 330;
  for (const Change& change : {Change{"A10 differs from A01", 2, 17, h - 2},
                               Change{"right link differs from the next left", 8, w - 2, h - 3},
                               Change{"down link differs from the next up", 10, 5, h - 2}}) {
    HostSystem s = randomSystem(w, h, 13);
    s.m(change.plane, change.x, change.y) *= 0.75f;
    DeviceSystem d(s);
    for (int threads : {1, 3}) {
      SCOPED_TRACE(::testing::Message() << change.name << ", " << threads << " threads");
      ScopedThreads scope(threads);
      Solve plain(s, d, trl::solvers::kernelPCG, 4);
      Solve fused(s, d, trl::solvers::fusedPCG, 4);
      EXPECT_TRUE(sameRun(plain, fused));
    }
  }
}

TEST(FusedPCG, ResultDoesNotDependOnThreadCount) {
  HostSystem s = randomSystem(401, 330, 5);
  DeviceSystem d(s);
  auto solve = [&](int threads) {
    ScopedThreads scope(threads);
    return std::make_unique<Solve>(s, d, gPCG, 6);
  };
  auto one = solve(1);
  for (int threads : {2, 3, 8}) {
    SCOPED_TRACE(threads);
    auto many = solve(threads);
    EXPECT_TRUE(sameRun(*one, *many));
  }
}

TEST(FusedPCG, AcceptsSeparateIncrementPlanes) {
  HostSystem s = randomSystem(37, 19, 9);
  DeviceSystem d(s);
  Solve joint(s, d, gPCG, 4, 21);
  GpuPlane du(37, 19), dv(37, 19);
  std::vector<float> start = GpuPlane::randomValues(2 * 37 * 19, 21, -0.5f, 0.5f);
  du.upload(std::vector<float>(start.begin(), start.begin() + 37 * 19));
  dv.upload(std::vector<float>(start.begin() + 37 * 19, start.end()));
  DeviceCG cg(37, 19);
  gPCG(d.matrix.data(), d.rhs.data(), du.data(), dv.data(), 19, 37, du.pitch(), 4, cg.tmp());
  std::vector<float> result = du.download(), v = dv.download();
  result.insert(result.end(), v.begin(), v.end());
  EXPECT_TRUE(trl::test::sameBits(result.data(), joint.x.download().data(), result.size()));
}

TEST(PCGKnownAnswers, ZeroIterationsFormResidualAndLeaveXUnchanged) {
  HostSystem s = randomSystem(5, 4, 13);
  DeviceSystem d(s);
  Solve run(s, d, gPCG, 0);
  std::vector<float> x = run.x.download();
  EXPECT_EQ(x, GpuPlane::randomValues(2 * 20, 7, -0.5f, 0.5f));
  // r = rhs - A x in double agrees; p = z; q stays cleared.
  std::vector<double> a = trl::test::denseOperator(s);
  std::vector<float> r = run.cg.residual.download();
  for (int i = 0; i < 40; ++i) {
    double expected = s.rhs[size_t(i)];
    for (int j = 0; j < 40; ++j) expected -= a[size_t(i) * 40 + j] * x[size_t(j)];
    EXPECT_NEAR(r[size_t(i)], expected, 1e-5);
  }
  EXPECT_EQ(run.cg.searchDir.download(), run.cg.precond.download());
  for (float v : run.cg.product.download()) EXPECT_EQ(v, 0.0f);
}

TEST(PCGKnownAnswers, UncoupledBlocksAreSolvedInOneIteration) {
  HostSystem s = randomSystem(7, 5, 17, /*links=*/false);
  DeviceSystem d(s);
  Solve run(s, d, gPCG, 1);
  std::vector<float> x = run.x.download();
  for (int y = 0; y < 5; ++y)
    for (int px = 0; px < 7; ++px) {
      const double a = s.m(0, px, y), c = s.m(1, px, y), e = s.m(3, px, y);
      const double b0 = s.b(0, px, y), b1 = s.b(1, px, y), det = a * e - c * c;
      EXPECT_NEAR(x[size_t(y) * 7 + px], (e * b0 - c * b1) / det, 1e-5);
      EXPECT_NEAR(x[35 + size_t(y) * 7 + px], (a * b1 - c * b0) / det, 1e-5);
    }
}

TEST(PCGKnownAnswers, SmallSpdSystemMatchesDirectSolve) {
  for (const Shape& shape : {Shape{1, 1}, Shape{6, 5}, Shape{1, 9}, Shape{8, 2}}) {
    SCOPED_TRACE(::testing::Message() << shape.width << "x" << shape.height);
    HostSystem s = randomSystem(shape.width, shape.height, 23, true, 100.0f);
    DeviceSystem d(s);
    const size_t n = 2 * s.pixels();
    Solve run(s, d, gPCG, int(n) + 5);
    std::vector<double> b(s.rhs.begin(), s.rhs.end());
    const std::vector<double> exact = trl::test::solveDense(trl::test::denseOperator(s), b);
    const std::vector<float> x = run.x.download();
    double scale = 0.0;
    for (double v : exact) scale = std::max(scale, std::fabs(v));
    for (size_t i = 0; i < n; ++i) EXPECT_NEAR(x[i], exact[i], 1e-4 * scale) << i;
  }
}

TEST(PCGHostEntry, EqualsDeviceSolveAndReleasesEverything) {
  HostSystem s = randomSystem(23, 11, 29);
  std::vector<float> start = GpuPlane::randomValues(2 * s.pixels(), 7, -0.5f, 0.5f);
  std::vector<float> du(start.begin(), start.begin() + long(s.pixels()));
  std::vector<float> dv(start.begin() + long(s.pixels()), start.end());
  const size_t live = liveAllocationCount();
  ::testing::internal::CaptureStdout();
  PCG(s.matrix.data(), s.rhs.data(), du.data(), dv.data(), s.height, s.width, 8);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(std::regex_match(out, std::regex("Time= [0-9]+\\.[0-9]{6} ms\n"))) << out;
  EXPECT_EQ(liveAllocationCount(), live);

  DeviceSystem d(s);
  Solve device(s, d, gPCG, 8);
  std::vector<float> x = device.x.download();
  du.insert(du.end(), dv.begin(), dv.end());
  EXPECT_TRUE(trl::test::sameBits(du.data(), x.data(), x.size()));
}

TEST(PCGFailureTest, BuffersOutsideDeviceMemoryThrowAtTheCheckpoint) {
  HostSystem s = randomSystem(8, 8, 1);
  DeviceSystem d(s);
  GpuPlane x(8, 8, 2);
  std::vector<float> hostScratch(2 * size_t(x.pitch()) * 8);
  CGtmp cg{hostScratch.data(), hostScratch.data(), hostScratch.data(), hostScratch.data(),
           hostScratch.data()};
  EXPECT_TRUE(trl::testing::failsOnDevice(
      [&] {
        gPCG(d.matrix.data(), d.rhs.data(), x.data(), x.data() + x.pitch() * 8, 8, 8, x.pitch(), 3,
             cg);
      },
      "^Cuda error: CG in file 'gpu/solvers_pcg.cpp' in line [0-9]+ : invalid argument\\.\n$"));
}

TEST(PCGFailureTest, HostEntryThrowsOnAFailedCopy) {
  HostSystem s = randomSystem(4, 4, 1);
  std::vector<float> du(16), dv(16);
  EXPECT_TRUE(trl::testing::failsOnDevice(
      [&] { PCG(nullptr, s.rhs.data(), du.data(), dv.data(), 4, 4, 1); },
      "^Cuda error in file 'gpu/solvers_pcg.cpp' in line [0-9]+ : invalid argument\\.\n$"));
}

}  // namespace
