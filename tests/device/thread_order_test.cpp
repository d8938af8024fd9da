// The checking orders of the launches: every thread of every phase and every block still runs
// exactly once, the orders are the ones named (and repeat from run to run), and a kernel whose
// result depends on the order of its threads gives a different result under them.
#include "device/thread_order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "device/launch.h"

using namespace trl::device;

namespace {

// The order in which the threads of each phase and the blocks of the grid ran: per block, the
// linear thread indices of phase 0 then phase 1; and the blocks in the order they started.
struct Visits {
  std::vector<std::vector<int>> threads;  // per block
  std::vector<int> blocks;
};

Visits recordVisits(ThreadOrder order, dim3 grid, dim3 block) {
  ScopedThreadOrder scoped(order);
  ScopedThreadCount oneThread(1);  // the blocks' start order is then the launch's order
  const int blocks = int(grid.x * grid.y * grid.z);
  Visits v{std::vector<std::vector<int>>(size_t(blocks)), {}};
  cudaConfigureCall(grid, block);
  launchBlocks([&](BlockContext& b) {
    const int id = int((b.blockIdx.z * grid.y + b.blockIdx.y) * grid.x + b.blockIdx.x);
    v.blocks.push_back(id);
    for (int phase = 0; phase < 2; ++phase)
      b.forEachThread([&](dim3 t) {
        v.threads[size_t(id)].push_back(BlockContext::linearThread(t, b.blockDim));
      });
  });
  return v;
}

bool isPermutation(std::vector<int> v, int n) {
  std::sort(v.begin(), v.end());
  for (int i = 0; i < n; ++i)
    if (v.size() != size_t(n) || v[size_t(i)] != i) return false;
  return true;
}

TEST(ThreadOrder, EveryPhaseRunsEachThreadOnceInTheNamedOrder) {
  const dim3 grid(3, 2, 2), block(5, 3, 2);
  const int threads = 30, blocks = 12;
  const Visits natural = recordVisits(ThreadOrder::natural, grid, block);
  const Visits reverse = recordVisits(ThreadOrder::reverse, grid, block);
  const Visits shuffle = recordVisits(ThreadOrder::shuffle, grid, block);
  const Visits again = recordVisits(ThreadOrder::shuffle, grid, block);
  for (const Visits* v : {&natural, &reverse, &shuffle}) {
    EXPECT_TRUE(isPermutation(v->blocks, blocks));
    for (const auto& perBlock : v->threads) {
      ASSERT_EQ(perBlock.size(), size_t(2 * threads));
      EXPECT_TRUE(isPermutation({perBlock.begin(), perBlock.begin() + threads}, threads));
      EXPECT_TRUE(isPermutation({perBlock.begin() + threads, perBlock.end()}, threads));
    }
  }
  for (int t = 0; t < threads; ++t) {
    EXPECT_EQ(natural.threads[0][size_t(t)], t);
    EXPECT_EQ(reverse.threads[0][size_t(t)], threads - 1 - t);
  }
  EXPECT_EQ(reverse.blocks.front(), blocks - 1);
  EXPECT_NE(shuffle.blocks, natural.blocks);
  EXPECT_NE(shuffle.threads[0], natural.threads[0]);
  // Each phase gets its own permutation, and a fixed seed repeats them.
  EXPECT_FALSE(std::equal(shuffle.threads[0].begin(), shuffle.threads[0].begin() + threads,
                          shuffle.threads[0].begin() + threads));
  EXPECT_EQ(shuffle.threads, again.threads);
  EXPECT_EQ(shuffle.blocks, again.blocks);
}

// Per-thread and per-pixel launches cover the same threads in every order.
TEST(ThreadOrder, ThreadAndPixelLaunchesCoverTheGridOnce) {
  const dim3 grid(3, 2), block(16, 16);
  for (ThreadOrder order : {ThreadOrder::natural, ThreadOrder::reverse, ThreadOrder::shuffle}) {
    ScopedThreadOrder scoped(order);
    std::vector<int> threadRuns(48 * 32, 0), pixelRuns(48 * 32, 0);
    cudaConfigureCall(grid, block);
    launchThreads([&](const ThreadIndex& t) {
      ++threadRuns[(t.blockIdx.y * 16 + t.threadIdx.y) * 48 + t.blockIdx.x * 16 + t.threadIdx.x];
    });
    cudaConfigureCall(grid, block);
    launchPixels([&](int x, int y) { ++pixelRuns[size_t(y * 48 + x)]; });
    EXPECT_EQ(threadRuns, std::vector<int>(48 * 32, 1));
    EXPECT_EQ(pixelRuns, std::vector<int>(48 * 32, 1));
  }
}

// A phase in which every thread writes one shared slot keeps the last writer's value: the
// natural order hides that, the checking orders show it.
TEST(ThreadOrder, ExposesAPhaseWhoseResultDependsOnItsOrder) {
  auto lastWriter = [](ThreadOrder order) {
    ScopedThreadOrder scoped(order);
    int slot = -1;
    cudaConfigureCall(dim3(1), dim3(64));
    launchBlocks([&](BlockContext& b) { b.forEachThread([&](dim3 t) { slot = int(t.x); }); });
    return slot;
  };
  EXPECT_EQ(lastWriter(ThreadOrder::natural), 63);
  EXPECT_EQ(lastWriter(ThreadOrder::reverse), 0);
  EXPECT_NE(lastWriter(ThreadOrder::shuffle), 63);
}

}  // namespace
