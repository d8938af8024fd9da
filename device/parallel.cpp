// The parallel runtime: one pool of threadCount() - 1 workers that every loop of the library
// runs on beside its calling thread, the thread-count resolution and the CPUs the process may
// use.
#include "device/parallel.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "device/backend.h"
#include "device/thread_pool.h"
#include "device/work_context.h"

namespace trl::device {
namespace {

// A whole number from 1 to kMaxThreads, or 0 when the text is anything else.
int parseThreadCount(const std::string& text) {
  if (text.empty() || text.size() > 4) return 0;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= kMaxThreads ? value : 0;
}

// CPUs allowed by a cgroup quota "QUOTA PERIOD" (v2 cpu.max) or 0 when there is none.
int quotaCpus(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  return int(std::max(1.0, std::ceil(double(quota) / double(period))));
}

int cgroupV2Cpus(const std::string& path) {
  std::ifstream in(path);
  std::string quota;
  long long period = 0;
  if (!(in >> quota >> period) || quota == "max") return 0;
  return quotaCpus(std::atoll(quota.c_str()), period);
}

int cgroupV1Cpus(const std::string& folder) {
  std::ifstream q(folder + "/cpu.cfs_quota_us"), p(folder + "/cpu.cfs_period_us");
  long long quota = 0, period = 0;
  if (!(q >> quota) || !(p >> period)) return 0;
  return quotaCpus(quota, period);
}

// The CPU quota of this process's cgroup (v2 at its own path or the mount's root, else v1),
// 0 when unlimited or unknown.
int cgroupCpus() {
  std::ifstream self("/proc/self/cgroup");
  std::string line;
  while (std::getline(self, line)) {
    if (line.rfind("0::", 0) == 0) {
      if (const int n = cgroupV2Cpus("/sys/fs/cgroup" + line.substr(3) + "/cpu.max")) return n;
    }
  }
  if (const int n = cgroupV2Cpus("/sys/fs/cgroup/cpu.max")) return n;
  if (const int n = cgroupV1Cpus("/sys/fs/cgroup/cpu,cpuacct")) return n;
  return cgroupV1Cpus("/sys/fs/cgroup/cpu");
}

int resolveThreadCount() {
  if (const char* trell = std::getenv("TRELL_NUM_THREADS")) {
    const int n = parseThreadCount(trell);
    if (n == 0)
      throw std::invalid_argument("TRELL_NUM_THREADS must be a whole number from 1 to " +
                                  std::to_string(kMaxThreads) + ", not '" + trell + "'");
    return n;
  }
  if (const char* omp = std::getenv("OMP_NUM_THREADS")) {
    const std::string first = std::string(omp).substr(0, std::string(omp).find(','));
    if (const int n = parseThreadCount(first)) return n;
  }
  return availableCpus();
}

// The pool is shared: every running loop holds a reference to the pool it posted to, so a
// thread-count change (which starts a new pool for later loops) never frees a pool that a
// loop of another thread still runs on; the old pool ends with its last loop.
struct Runtime {
  std::mutex mutex;
  std::atomic<int> threads{0};  // 0: not resolved yet
  int chosen = 0;               // setThreadCount's value, 0 for the environment's
  std::shared_ptr<ThreadPool> pool;
};

// A child made by fork() has none of the parent's workers: it forgets the pool (without
// joining threads that do not exist there) and starts its own on first use.
void forgetPoolInChild();

// Never destroyed: workers may still be running while the process exits (a fatal device
// error ends it from any point), and joining them from a static destructor would hang or
// crash.
Runtime& runtime() {
  static Runtime* r = [] {
    pthread_atfork(nullptr, nullptr, forgetPoolInChild);
    return new Runtime;
  }();
  return *r;
}

void forgetPoolInChild() {
  Runtime& r = runtime();
  new (&r.mutex) std::mutex;  // it may have been held by a thread that is gone
  // Overwritten, not destroyed: its destructor would join threads the child does not have.
  new (&r.pool) std::shared_ptr<ThreadPool>();
}

// The thread count, resolved now if it is not yet; the caller holds the mutex.
int resolvedLocked(Runtime& r) {
  // The device-access checking mode opens device memory to one thread at a time.
  if (r.threads.load() == 0)
    r.threads.store(deviceAccessChecked() ? 1 : r.chosen > 0 ? r.chosen : resolveThreadCount());
  return r.threads.load();
}

// Drops the pool and resolves the count again on next use; the caller holds the mutex.
void reset(Runtime& r) {
  r.pool.reset();
  r.threads.store(0);
}

// The pool of threadCount() - 1 workers, started on first use; the caller keeps it alive
// for as long as its loop runs.
std::shared_ptr<ThreadPool> pool() {
  Runtime& r = runtime();
  std::lock_guard lock(r.mutex);
  if (!r.pool) r.pool = std::make_shared<ThreadPool>(resolvedLocked(r) - 1);
  return r.pool;
}

// What one posted loop needs: the caller's chunk function, the range, the poster's work
// context (every chunk runs in it, on whichever thread), whether its stop request came and
// the first exception a chunk threw (the others are dropped; the loop still runs to its end).
struct Loop {
  const std::function<void(long, long)>* chunk;
  long count, grain;
  long first;  // the first chunk of the part being posted
  WorkContext work;
  std::atomic<bool> stopped{false};
  std::mutex errorMutex;
  std::exception_ptr error;

  static void runChunk(void* context, long index) {
    Loop& loop = *static_cast<Loop*>(context);
    // Once the work is asked to stop, the chunks not yet begun are skipped (each costs a
    // claim); the poster then throws Stopped. The request itself is asked once per chunk.
    if (loop.work.stop &&
        (loop.stopped.load(std::memory_order_relaxed) || loop.work.stop->stopRequested())) {
      loop.stopped.store(true, std::memory_order_relaxed);
      return;
    }
    const long begin = (loop.first + index) * loop.grain;
    const long end = std::min(loop.count, begin + loop.grain);
    const ScopedWorkContext work(loop.work);
    try {
      (*loop.chunk)(begin, end);
    } catch (...) {
      std::lock_guard lock(loop.errorMutex);
      if (!loop.error) loop.error = std::current_exception();
    }
  }
};

}  // namespace

int availableCpus() {
  int cpus = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
  if (cpus <= 0) cpus = int(std::thread::hardware_concurrency());
  const int quota = cgroupCpus();
  if (quota > 0 && quota < cpus) cpus = quota;
  return std::max(1, std::min(cpus, kMaxThreads));
}

int threadCount() {
  Runtime& r = runtime();
  const int known = r.threads.load(std::memory_order_acquire);
  if (known > 0) return known;
  std::lock_guard lock(r.mutex);
  return resolvedLocked(r);
}

void setThreadCount(int threads) {
  if (threads < 0 || threads > kMaxThreads)
    throw std::invalid_argument("the thread count must be from 1 to " +
                                std::to_string(kMaxThreads) + ", not " + std::to_string(threads));
  Runtime& r = runtime();
  std::lock_guard lock(r.mutex);
  // The pool is kept when the count it was started for stays (the environment is read again
  // for 0, so a changed variable takes effect).
  r.chosen = threads;
  int resolved = threads;
  if (threads == 0) {
    try {
      resolved = resolveThreadCount();
    } catch (const std::invalid_argument&) {
      reset(r);  // threadCount() reports it again
      throw;
    }
  }
  if (r.threads.load() == resolved) return;
  reset(r);
}

ScopedThreadCount::ScopedThreadCount(int threads) : saved_(0) {
  {
    Runtime& r = runtime();
    std::lock_guard lock(r.mutex);
    saved_ = r.chosen;
  }
  setThreadCount(threads);
}

ScopedThreadCount::~ScopedThreadCount() {
  try {
    setThreadCount(saved_);
  } catch (const std::invalid_argument&) {
    // The environment's count is malformed: the next use reports it.
    Runtime& r = runtime();
    std::lock_guard lock(r.mutex);
    r.chosen = 0;
    reset(r);
  }
}

namespace detail {

void runChunks(long count, long grain, const std::function<void(long, long)>& chunk) {
  Loop loop{&chunk, count, grain, 0, currentWorkContext(), {false}, {}, nullptr};
  const std::shared_ptr<ThreadPool> runner = pool();
  // Posted in parts of at most kMaxChunks chunks (the pool's chunk index has 32 bits); the
  // chunks and their boundaries stay those of the whole range.
  const long chunks = (count + grain - 1) / grain;
  for (loop.first = 0; loop.first < chunks && !loop.stopped; loop.first += ThreadPool::kMaxChunks)
    runner->run(std::min(ThreadPool::kMaxChunks, chunks - loop.first), &Loop::runChunk, &loop);
  if (loop.error) std::rethrow_exception(loop.error);
  if (loop.stopped) throw Stopped();
}

void runPair(const std::function<void()>& a, const std::function<void()>& b) {
  // Two chunks of one loop: each piece runs on whichever thread takes it and posts its own
  // loops from there, as a host thread of its own: its checkpoints see its own errors only.
  // An error a piece left unchecked is the caller's once both have ended, and so is an
  // exception of either.
  std::exception_ptr errors[2];
  ErrorState pieceErrors[2];
  const std::function<void(long, long)> piece = [&](long begin, long) {
    WorkContext own = currentWorkContext();
    own.errors = &pieceErrors[begin];
    const ScopedWorkContext work(own);
    try {
      (begin == 0 ? a : b)();
    } catch (...) {
      errors[begin] = std::current_exception();
    }
  };
  runChunks(2, 1, piece);
  for (const ErrorState& e : pieceErrors) recordError(cudaError_t(e.last.load()));
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
}

}  // namespace detail
}  // namespace trl::device
