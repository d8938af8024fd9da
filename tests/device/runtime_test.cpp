// The CPU backend's runtime: memory registry, copies, last-error semantics, launches,
// textures, constant tables and the deterministic inner product.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numeric>
#include <thread>
#include <vector>

#include "device/device.h"
#include "device/parallel.h"

using namespace trl::device;

namespace {

// Calls the CPU versions of the CUDA-style entry points directly and compares status codes,
// buffers and fetched values with figures worked out by hand or by a plain loop. A launch takes
// two steps: cudaConfigureCall gives the grid, block shape and shared bytes, then one
// launchThreads, launchPixels or launchBlocks runs the kernel under them. A failed call leaves an
// error pending until cudaGetLastError reads it, so tests that provoke failures read it before
// they end. Tests that change the worker count put it back, since later tests share it.
TEST(DeviceMemory, PitchIsPaddedAndStablePerWidth) {
  for (size_t widthBytes : {4u, 68u, 2560u, 4096u}) {
    void* a = nullptr;
    void* b = nullptr;
    size_t pa = 0, pb = 0;
    ASSERT_EQ(cudaMallocPitch(&a, &pa, widthBytes, 3), cudaSuccess);
    ASSERT_EQ(cudaMallocPitch(&b, &pb, widthBytes, 7), cudaSuccess);
    EXPECT_EQ(pa, pb);
    EXPECT_GT(pa, widthBytes);
    EXPECT_EQ(pa % 64, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 64, 0u);
    cudaFree(a);
    cudaFree(b);
  }
}

TEST(DeviceMemory, ForeignPointersAndOverrunsAreErrorsNotCopies) {
  float* d = nullptr;
  ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&d), 16 * sizeof(float)), cudaSuccess);
  std::vector<float> host(32, 1.0f);
  float stackValue = 0;
  EXPECT_EQ(cudaFree(&stackValue), cudaErrorInvalidDevicePointer);
  // 17 floats are 68 bytes against an allocation of 64, so the size is checked against the
  // registered block.
  EXPECT_EQ(cudaMemcpy(d, host.data(), 17 * sizeof(float), cudaMemcpyHostToDevice),
            cudaErrorInvalidValue);
  // A pointer into the middle of a block is accepted: 8 floats from d + 8 end exactly at the
  // block's end.
  EXPECT_EQ(cudaMemcpy(d + 8, host.data(), 8 * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(host.data(), d + 1, 16 * sizeof(float), cudaMemcpyDeviceToHost),
            cudaErrorInvalidValue);
  // Rows of 12 bytes cannot fit a destination pitch of 8; the second row would overlap the first.
  EXPECT_EQ(cudaMemcpy2D(d, 8, host.data(), 16, 12, 2, cudaMemcpyHostToDevice),
            cudaErrorInvalidPitchValue);
  EXPECT_EQ(cudaMemset(d, 0, 65), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);  // the most recent failure
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);            // and reading clears it
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  EXPECT_EQ(cudaFree(d), cudaErrorInvalidDevicePointer);  // double free is caught
  // Drops the error of the double free, which the check above compared only as a return value.
  cudaGetLastError();
}

TEST(DeviceLaunch, InvalidOrMissingConfigurationRunsNothing) {
  int runs = 0;
  // In turn: a grid with no blocks, a block of 32 * 33 = 1056 threads, and shared memory 4 bytes
  // over the limit.
  struct Case {
    dim3 grid, block;
    size_t shared;
  } cases[] = {{dim3(0, 1), dim3(16, 16), 0},
               {dim3(1, 1), dim3(32, 33), 0},
               {dim3(1, 1), dim3(16, 16), kMaxSharedBytes + 4}};
  for (const Case& c : cases) {
    EXPECT_EQ(cudaConfigureCall(c.grid, c.block, c.shared), cudaErrorInvalidConfiguration);
    // The launch after a refused configuration must also keep the first error: the next line still
    // expects the invalid configuration, not a missing one.
    launchThreads([&](const ThreadIndex&) { ++runs; });
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  }
  launchPixels([&](int, int) { ++runs; });  // no configuration at all
  EXPECT_EQ(cudaGetLastError(), cudaErrorMissingConfiguration);
  EXPECT_EQ(runs, 0);
}

TEST(DeviceLaunch, PixelsCoverExactlyTheGridOf17x1) {
  float* d = nullptr;
  size_t pitchBytes = 0;
  ASSERT_EQ(cudaMallocPitch(reinterpret_cast<void**>(&d), &pitchBytes, 17 * 4, 1), cudaSuccess);
  const int pitch = int(pitchBytes / 4), width = 17, height = 1;
  // Clears the padding as well, so that the loop below can tell a stray write past the width.
  cudaMemset(d, 0, pitchBytes);
  // Rounds up to whole blocks: (17 + 15) >> 4 = 2 and (1 + 15) >> 4 = 1, so 32 x 16 threads run
  // and the kernel itself must skip those outside 17 x 1.
  cudaConfigureCall(dim3((width + 15) >> 4, (height + 15) >> 4), dim3(16, 16));
  launchPixels([=](int x, int y) {
    if (x < width && y < height) d[y * pitch + x] = float(x + 1);
  });
  for (int x = 0; x < pitch; ++x) EXPECT_EQ(d[x], x < width ? float(x + 1) : 0.0f) << x;
  cudaFree(d);
}

// A block reduction in phases, as a kernel with shared memory and barriers is written.
std::vector<float> blockSums(const std::vector<float>& values, int blocks) {
  std::vector<float> sums(size_t(blocks), 0.0f);
  cudaConfigureCall(dim3(blocks), dim3(256), 256 * sizeof(float));
  launchBlocks([&](BlockContext& block) {
    float* s = block.shared<float>();
    const int b = int(block.blockIdx.x);
    // Each forEachThread finishes for the whole block before the next starts, which takes the
    // place of a barrier: the reduction may rely on every slot being filled.
    block.forEachThread([&](dim3 t) { s[t.x] = values[size_t(b) * 256 + t.x]; });
    // Folds the upper half onto the lower: stride 128 adds slots 128 to 255 to 0 to 127, then 64,
    // down to 1, which leaves the block's sum in s[0].
    for (unsigned stride = 128; stride > 0; stride /= 2)
      block.forEachThread([&](dim3 t) {
        // Within a phase the slots written lie below stride and those read from at or above it, so
        // the order of the threads cannot matter.
        if (t.x < stride) s[t.x] += s[t.x + stride];
      });
    // Each block writes its own element, so blocks on different workers need no lock.
    sums[size_t(b)] = s[0];
  });
  return sums;
}

TEST(DeviceLaunch, PhasedBlocksAreIndependentOfThreadCount) {
  const int blocks = 300;
  std::vector<float> values(size_t(blocks) * 256);
  for (size_t i = 0; i < values.size(); ++i) values[i] = std::sin(float(i)) * 1e3f;
  const int saved = trl::device::threadCount();
  trl::device::setThreadCount(1);
  const auto one = blockSums(values, blocks);
  trl::device::setThreadCount(8);
  const auto many = blockSums(values, blocks);
  trl::device::setThreadCount(saved);
  EXPECT_EQ(one, many);
  float direct = 0;
  for (int i = 0; i < 256; ++i) direct += values[size_t(i)];
  // The pairwise reduction and this left-to-right sum round differently, hence a tolerance here
  // and exact equality between thread counts.
  EXPECT_NEAR(one[0], direct, 1e-2);
}

TEST(DeviceTexture, LinearFetchIsExactBilinearWithClampedBorders) {
  const float texels[] = {0, 1, 2, 10, 11, 12};  // 3 x 2
  cudaChannelFormatDesc desc = cudaCreateChannelDesc<float>();
  cudaArray* array = nullptr;
  ASSERT_EQ(cudaMallocArray(&array, &desc, 3, 2), cudaSuccess);
  ASSERT_EQ(cudaMemcpyToArray(array, 0, 0, texels, sizeof texels, cudaMemcpyHostToDevice),
            cudaSuccess);
  texture<float, 2> tex;
  EXPECT_EQ(tex2D(tex, 0.5f, 0.5f), 0.0f);  // unbound
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidTexture);
  ASSERT_EQ(cudaBindTextureToArray(tex, array), cudaSuccess);
  EXPECT_EQ(tex2D(tex, 1.7f, 1.2f), 11.0f);  // point: texel (1, 1)
  tex.filterMode = cudaFilterModeLinear;
  // Texel centres lie at half-integers: (1.25, 1.5) is 0.75 of the way from texel 0 to texel 1 in
  // row 1, so 10 + 0.75 = 10.75. At x = 3 the right neighbour is clamped to the last texel, giving
  // 2.
  struct Case {
    float x, y, expected;
  } cases[] = {{0.5f, 0.5f, 0.0f},  {1.0f, 0.5f, 0.5f},  {0.5f, 1.0f, 5.0f}, {1.25f, 1.5f, 10.75f},
               {-3.0f, 0.5f, 0.0f}, {9.0f, 9.0f, 12.0f}, {3.0f, 0.5f, 2.0f}};
  for (const Case& c : cases)
    EXPECT_FLOAT_EQ(tex2D(tex, c.x, c.y), c.expected) << c.x << "," << c.y;
  EXPECT_TRUE(std::isnan(tex2D(tex, NAN, 0.5f)));
  cudaUnbindTexture(tex);
  EXPECT_EQ(cudaFreeArray(array), cudaSuccess);
}

// The last error is per host thread (it was once process-wide): another thread's failure is
// neither seen nor cleared here, an error a kernel records on a worker reaches the thread that
// launched it, and each piece of parallelInvoke checks its own errors, an unchecked one
// passing to the caller when both have ended.
TEST(DeviceErrors, LastErrorBelongsToItsHostThread) {
  const ScopedThreadCount threads(4);
  cudaGetLastError();
  // Orders the two threads: 1 means the other's error is pending, 2 that this thread has done its
  // reads. The other then checks that its error survived them.
  std::atomic<int> step{0};
  std::thread other([&] {
    float notDevice = 0;
    cudaFree(&notDevice);
    step = 1;
    while (step != 2) std::this_thread::yield();
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevicePointer);
  });
  while (step != 1) std::this_thread::yield();
  EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  step = 2;
  other.join();

  texture<float, 2> unbound;
  // 64 blocks of 16 make 1024 pixels a side, so pixel (1000, 1000) exists and exactly one kernel
  // thread records the error.
  ASSERT_EQ(cudaConfigureCall(dim3(64, 64), dim3(16, 16)), cudaSuccess);
  launchPixels([&](int x, int y) {
    if (x == 1000 && y == 1000) tex2D(unbound, 0.5f, 0.5f);
  });
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidTexture);

  // Starts at a code neither piece should see, so a piece that did not run would fail the checks.
  cudaError_t seen[2] = {cudaErrorLaunchFailure, cudaErrorLaunchFailure};
  parallelInvoke(
      [&] {
        recordError(cudaErrorInvalidValue);
        // Peeking leaves the error pending, which is why the caller still finds it after the
        // invoke.
        seen[0] = cudaPeekAtLastError();
      },
      [&] { seen[1] = cudaGetLastError(); });
  EXPECT_EQ(seen[0], cudaErrorInvalidValue);
  EXPECT_EQ(seen[1], cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

TEST(DeviceSymbol, UploadLargerThanTableIsRejected) {
  static float table[8];
  const float taps[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(cudaMemcpyToSymbol(table, taps, sizeof taps), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemcpyToSymbol(table, taps, 8 * sizeof(float)), cudaSuccess);
  EXPECT_EQ(table[7], 8.0f);
  cudaGetLastError();
}

TEST(DeviceBlas, DotIsDoubleAccumulatedAndThreadInvariant) {
  const int n = 100003;
  std::vector<float> x(n), y(n);
  for (int i = 0; i < n; ++i) {
    x[size_t(i)] = std::cos(float(i)) * 10.0f;
    y[size_t(i)] = std::sin(float(i) * 0.5f);
  }
  const int saved = trl::device::threadCount();
  trl::device::setThreadCount(1);
  const float one = cublasSdot(n, x.data(), 1, y.data(), 1);
  trl::device::setThreadCount(7);
  const float many = cublasSdot(n, x.data(), 1, y.data(), 1);
  trl::device::setThreadCount(saved);
  EXPECT_EQ(one, many);
  double exact = 0;
  for (int i = 0; i < n; ++i) exact += double(x[size_t(i)]) * y[size_t(i)];
  // Holds only if the sum is kept in double and rounded to float once at the end.
  EXPECT_EQ(one, float(exact));
  const float a[] = {1, 2, 3}, b[] = {4, 5, 6};
  // A negative increment walks b from its last element: 6 + 10 + 12 = 28.
  EXPECT_EQ(cublasSdot(3, a, 1, b, -1), 1 * 6 + 2 * 5 + 3 * 4.0f);
  EXPECT_EQ(cublasSdot(0, a, 1, b, 1), 0.0f);
}

}  // namespace
