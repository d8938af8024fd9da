// The library's one parallel runtime. Every parallel loop of trell goes through parallelFor:
// the range is cut into chunks of at most `grain` items, chunks are handed out dynamically to
// the runtime's threads (the calling thread works too), and the call returns when every chunk
// is done. A worker that is late or has lost its core holds up at most its own chunk, never
// a barrier of all threads. Idle workers spin briefly and then sleep; no environment variable
// of another runtime changes that.
#pragma once

#include <functional>

#include "device/work_context.h"

namespace trl::device {

// The largest thread count the runtime accepts.
inline constexpr int kMaxThreads = 1024;

// Threads the runtime runs loops on. Resolved on first use, in this order: setThreadCount,
// TRELL_NUM_THREADS, OMP_NUM_THREADS (its first entry), then the CPUs this process may run
// on (its affinity mask, capped by a cgroup CPU quota). Throws std::invalid_argument, naming
// the variable and its value, when TRELL_NUM_THREADS is not a whole number from 1 to
// kMaxThreads; a malformed OMP_NUM_THREADS is ignored, as OpenMP runtimes do.
int threadCount();

// Fixes the thread count (1 to kMaxThreads; std::invalid_argument otherwise); 0 returns to
// the environment's choice. May be called while other threads run loops: those finish on the
// pool they started on, later loops use the new count.
void setThreadCount(int threads);

// The CPUs this process may run on: the affinity mask, capped by a cgroup CPU quota (rounded
// up), at least 1.
int availableCpus();

// Sets a thread count for the lifetime of the object and restores the previous setting.
class ScopedThreadCount {
 public:
  explicit ScopedThreadCount(int threads);
  ~ScopedThreadCount();
  ScopedThreadCount(const ScopedThreadCount&) = delete;
  ScopedThreadCount& operator=(const ScopedThreadCount&) = delete;

 private:
  int saved_;
};

namespace detail {
// Runs chunk(begin, end) over [0, count) in chunks of at most `grain` items on the runtime's
// threads. Chunk boundaries depend on count and grain alone.
void runChunks(long count, long grain, const std::function<void(long, long)>& chunk);
// Runs a and b side by side and returns when both are done.
void runPair(const std::function<void()>& a, const std::function<void()>& b);
}  // namespace detail

// Runs body(i) for every i in [0, count). Items must be independent: each writes only its
// own outputs, so the result is the same for every thread count and order. A range of one
// chunk (count <= grain), or a runtime of one thread, runs on the calling thread with no
// synchronisation at all; callers pass grain = count for work too small to share. Before
// each chunk the work's stop request is asked (device/work_context.h): once it is set, no
// further chunk starts and Stopped is thrown when the running ones are done.
template <class Body>
void parallelFor(long count, long grain, Body&& body) {
  parallelForChunks(count, grain, [&](long begin, long end) {
    for (long i = begin; i < end; ++i) body(i);
  });
}

// As parallelFor, with body(begin, end) called once per chunk (for per-chunk scratch or a
// vectorised inner loop over the chunk).
template <class Body>
void parallelForChunks(long count, long grain, Body&& body) {
  if (count <= 0) return;
  if (grain < 1) grain = 1;
  if (count <= grain) {
    body(0L, count);
    return;
  }
  if (threadCount() == 1) {
    // The pool's chunks, one after the other.
    for (long begin = 0; begin < count; begin += grain) {
      throwIfStopRequested();
      body(begin, begin + grain < count ? begin + grain : count);
    }
    return;
  }
  detail::runChunks(count, grain, [&](long begin, long end) { body(begin, end); });
}

// Runs two independent pieces of work side by side (each may run parallel loops of its own)
// and returns when both are done; with one thread, a then b on the calling thread. An
// exception of either is rethrown here once both have ended.
template <class A, class B>
void parallelInvoke(A&& a, B&& b) {
  detail::runPair(std::function<void()>(std::ref(a)), std::function<void()>(std::ref(b)));
}

}  // namespace trl::device
