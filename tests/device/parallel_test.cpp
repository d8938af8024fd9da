// The parallel runtime: every index once for any range, grain and thread count, nested and
// side-by-side loops, exceptions, the thread-count rules, and loops that finish while the
// machine is oversubscribed.
#include "device/parallel.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "device/thread_pool.h"
#include "support/busy_threads.h"

namespace {

using trl::device::parallelFor;
using trl::device::parallelForChunks;
using trl::device::parallelInvoke;
using trl::device::ScopedThreadCount;

// Sets an environment variable for one scope and has the runtime resolve its count again.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old, had_ = true;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
    useEnvironment();
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_.c_str(), saved_.c_str(), 1);
    else
      unsetenv(name_.c_str());
    useEnvironment();
  }

 private:
  // A malformed value is the test's to check: threadCount() reports it again.
  static void useEnvironment() {
    try {
      trl::device::setThreadCount(0);
    } catch (const std::invalid_argument&) {
    }
  }

  std::string name_, saved_;
  bool had_ = false;
};

TEST(ParallelFor, VisitsEveryIndexOnceForAnyRangeGrainAndThreadCount) {
  struct Case {
    long count, grain;
  };
  const Case cases[] = {{0, 1},     {1, 1},   {7, 3},    {1000, 1}, {1000, 7},
                        {4111, 64}, {93, 93}, {93, 200}, {5, 0}};
  for (int threads : {1, 2, 3, 8}) {
    ScopedThreadCount scoped(threads);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(threads) + " threads, count " + std::to_string(c.count) +
                   ", grain " + std::to_string(c.grain));
      std::vector<std::atomic<int>> visits(size_t(c.count));
      parallelFor(c.count, c.grain, [&](long i) { visits[size_t(i)].fetch_add(1); });
      for (long i = 0; i < c.count; ++i) ASSERT_EQ(visits[size_t(i)].load(), 1) << "index " << i;

      // Chunks tile the range in order, each at most `grain` long.
      std::vector<std::atomic<int>> covered(size_t(c.count));
      parallelForChunks(c.count, c.grain, [&](long begin, long end) {
        EXPECT_LT(begin, end);
        if (threads > 1 && c.count > c.grain) {
          EXPECT_LE(end - begin, std::max(c.grain, 1L));
        }
        for (long i = begin; i < end; ++i) covered[size_t(i)].fetch_add(1);
      });
      for (long i = 0; i < c.count; ++i) ASSERT_EQ(covered[size_t(i)].load(), 1);
    }
  }
}

TEST(ParallelFor, NestedAndSideBySideLoopsAllComplete) {
  ScopedThreadCount scoped(4);
  std::vector<std::atomic<int>> a(5000), b(5000);
  auto fill = [](std::vector<std::atomic<int>>& v) {
    parallelFor(50, 1, [&](long outer) {
      parallelFor(100, 10, [&](long inner) { v[size_t(outer * 100 + inner)].fetch_add(1); });
    });
  };
  for (int round = 0; round < 20; ++round) parallelInvoke([&] { fill(a); }, [&] { fill(b); });
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(a[i].load(), 20);
    ASSERT_EQ(b[i].load(), 20);
  }
}

// Regression: a worker that looked at a slot just as its loop closed could use up a chunk of
// the next loop posted into that slot, which then never finished. Many short loops posted
// from two threads at once, on more threads than cores beside busy ones, all complete.
TEST(ParallelFor, ShortLoopsFromTwoPostersAllCompleteUnderOversubscription) {
  const int cores = trl::device::availableCpus();
  const trl::testing::BusyThreads busy(cores);
  ScopedThreadCount scoped(2 * cores);
  std::atomic<long> ran[2] = {0, 0};
  constexpr int kLoops = 20000;
  auto post = [&](int poster) {
    for (int loop = 0; loop < kLoops; ++loop)
      parallelFor(4, 1, [&](long) { ran[poster].fetch_add(1, std::memory_order_relaxed); });
  };
  parallelInvoke([&] { post(0); }, [&] { post(1); });
  EXPECT_EQ(ran[0].load(), 4L * kLoops);
  EXPECT_EQ(ran[1].load(), 4L * kLoops);
}

// Regression: a thread-count change rebuilt the pool while another thread's loop still ran on
// it (use after free under the sanitizers). Loops keep their pool until they end.
TEST(ParallelFor, ThreadCountChangesBesideRunningLoops) {
  ScopedThreadCount scoped(3);
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    for (int round = 0; !stop.load(); ++round) trl::device::setThreadCount(2 + round % 3);
  });
  for (int loop = 0; loop < 2000; ++loop) {
    std::atomic<long> sum{0};
    parallelFor(64, 1, [&](long i) { sum.fetch_add(i, std::memory_order_relaxed); });
    ASSERT_EQ(sum.load(), 63L * 64 / 2);
  }
  stop.store(true);
  changer.join();
}

// More chunks than the pool's 32-bit chunk index are refused, not run as a loop that never
// ends.
TEST(ThreadPool, RefusesMoreChunksThanOneRunTakes) {
  trl::device::ThreadPool pool(2);
  auto none = [](void*, long) {};
  EXPECT_THROW(pool.run(trl::device::ThreadPool::kMaxChunks + 1, none, nullptr), std::length_error);
}

TEST(ParallelFor, AnExceptionReachesTheCallerAfterTheLoop) {
  for (int threads : {1, 4}) {
    ScopedThreadCount scoped(threads);
    std::atomic<int> ran{0};
    EXPECT_THROW(parallelFor(64, 1,
                             [&](long i) {
                               ran.fetch_add(1);
                               if (i == 17) throw std::runtime_error("chunk 17");
                             }),
                 std::runtime_error);
    // The pool is usable afterwards.
    std::atomic<long> sum{0};
    parallelFor(1000, 8, [&](long i) { sum.fetch_add(i); });
    EXPECT_EQ(sum.load(), 999L * 1000 / 2);

    // One failing side of parallelInvoke does not stop the other halfway.
    std::atomic<int> other{0};
    EXPECT_THROW(parallelInvoke([] { throw std::logic_error("a"); },
                                [&] { parallelFor(100, 1, [&](long) { other.fetch_add(1); }); }),
                 std::logic_error);
    EXPECT_EQ(other.load(), 100);
  }
}

// Asks to stop once `flag` is set, counting the questions.
class StopOnFlag : public trl::device::StopToken {
 public:
  bool stopRequested() const override {
    asked.fetch_add(1);
    return flag.load();
  }
  std::atomic<bool> flag{false};
  mutable std::atomic<long> asked{0};
};

// A stop request reaches the inside of a loop: asked once before each chunk, it lets no chunk
// begin after it is seen (on one thread, exactly the chunks before it ran), loops posted from
// inside a chunk see it too, and the loop then throws Stopped. Never set, it changes nothing.
TEST(ParallelFor, AStopRequestEndsTheLoopBeforeItsNextChunk) {
  using trl::device::ScopedWorkContext;
  using trl::device::Stopped;
  {
    const ScopedThreadCount one(1);
    StopOnFlag token;
    const ScopedWorkContext stops(token);
    std::vector<int> ran(100, 0);
    EXPECT_THROW(parallelFor(100, 10,
                             [&](long i) {
                               ran[size_t(i)] = 1;
                               if (i == 25) token.flag = true;
                             }),
                 Stopped);
    EXPECT_EQ(token.asked.load(), 4);  // before chunks 0, 1, 2 and 3, which did not run
    EXPECT_EQ(std::count(ran.begin(), ran.end(), 1), 30);
  }
  for (int threads : {1, 4}) {
    const ScopedThreadCount scoped(threads);
    StopOnFlag token;
    const ScopedWorkContext stops(token);
    std::atomic<int> ran{0}, innerRan{0};
    EXPECT_THROW(parallelFor(1000, 1,
                             [&](long i) {
                               ran.fetch_add(1);
                               if (i != 10) return;
                               token.flag = true;
                               parallelFor(100, 1, [&](long) { innerRan.fetch_add(1); });
                             }),
                 Stopped);
    // Chunk 10 and those already begun beside it (one per other thread) at most.
    EXPECT_LE(ran.load(), 11 + threads - 1);
    EXPECT_EQ(innerRan.load(), 0);

    StopOnFlag never;
    const ScopedWorkContext unstopped(never);
    std::atomic<long> sum{0};
    parallelFor(1000, 8, [&](long i) { sum.fetch_add(i); });
    EXPECT_EQ(sum.load(), 999L * 1000 / 2);
    EXPECT_EQ(never.asked.load(), 125);  // once per chunk
  }
}

TEST(ThreadCount, FollowsTheSettingThenTrellThenOpenMPVariables) {
  ScopedEnv trell("TRELL_NUM_THREADS", nullptr);
  {
    ScopedEnv omp("OMP_NUM_THREADS", nullptr);
    EXPECT_EQ(trl::device::threadCount(), trl::device::availableCpus());
  }
  {
    ScopedEnv omp("OMP_NUM_THREADS", "6,2");  // nested OpenMP lists: the first level counts
    EXPECT_EQ(trl::device::threadCount(), 6);
    {
      ScopedEnv trell3("TRELL_NUM_THREADS", "3");
      EXPECT_EQ(trl::device::threadCount(), 3);
      ScopedThreadCount scoped(5);
      EXPECT_EQ(trl::device::threadCount(), 5);
    }
    EXPECT_EQ(trl::device::threadCount(), 6);
  }
  {
    ScopedEnv omp("OMP_NUM_THREADS", "many");  // ignored, as OpenMP runtimes do
    EXPECT_EQ(trl::device::threadCount(), trl::device::availableCpus());
  }
}

TEST(ThreadCount, BadValuesAreRefusedWithTheirName) {
  for (const char* bad : {"abc", "0", "-2", "4x", "", "100000"}) {
    SCOPED_TRACE(bad);
    ScopedEnv env("TRELL_NUM_THREADS", bad);
    try {
      trl::device::threadCount();
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("TRELL_NUM_THREADS"), std::string::npos);
      EXPECT_NE(std::string(e.what()).find(std::string("'") + bad + "'"), std::string::npos);
    }
  }
  EXPECT_THROW(trl::device::setThreadCount(-1), std::invalid_argument);
  EXPECT_THROW(trl::device::setThreadCount(trl::device::kMaxThreads + 1), std::invalid_argument);
}

TEST(ThreadCount, AvailableCpusFollowTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  if (CPU_COUNT(&saved) < 2) GTEST_SKIP() << "one CPU only";
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &saved)) {
      CPU_SET(c, &one);
      break;
    }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const int restricted = trl::device::availableCpus();
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(restricted, 1);
  EXPECT_GE(trl::device::availableCpus(), 2);
}

// Far more runtime threads than cores, beside busy threads on every core: loops still finish
// (a worker that never gets a core holds up no loop) and give the same sums.
TEST(ParallelFor, FinishesWhenOversubscribed) {
  const int cores = trl::device::availableCpus();
  const trl::testing::BusyThreads busy(cores);
  {
    ScopedThreadCount scoped(4 * cores);
    std::vector<double> values(20000);
    for (int round = 0; round < 200; ++round) {
      parallelFor(long(values.size()), 64, [&](long i) { values[size_t(i)] = double(i) * round; });
      ASSERT_EQ(values.back(), double(values.size() - 1) * round);
    }
  }
}

}  // namespace
