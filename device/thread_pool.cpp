// The worker pool behind parallelFor: job slots, chunk claiming, spinning and sleeping.
#include "device/thread_pool.h"

#include <chrono>
#include <stdexcept>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TRELL_PAUSE() _mm_pause()
#else
#define TRELL_PAUSE() std::this_thread::yield()
#endif

namespace trl::device {
namespace {

// How long an idle worker keeps looking for work before it sleeps. Long enough to bridge the
// short serial steps between the loops of one solve (a few microseconds each), short enough
// that a pool beside other busy programs gives their cores back at once.
constexpr auto kSpinTime = std::chrono::microseconds(200);

// Rounds of spinning before a waiting poster yields its core, so that a worker that holds the
// loop's last chunk but lost its core gets it back.
constexpr int kSpinsBeforeYield = 2000;

constexpr uint64_t kIndexMask = 0xffffffffu;

uint64_t sequenceOf(uint64_t next) {
  return next >> 32;
}

}  // namespace

ThreadPool::ThreadPool(int workers) {
  threads_.reserve(size_t(workers > 0 ? workers : 0));
  for (int i = 0; i < workers; ++i) threads_.emplace_back([this, i] { workerLoop(i); });
}

ThreadPool::~ThreadPool() {
  stop_.store(true);
  epoch_.fetch_add(1);
  epoch_.notify_all();
  for (std::thread& t : threads_) t.join();
}

int ThreadPool::acquireSlot() {
  for (int s = 0; s < kSlots; ++s) {
    bool free = false;
    if (slots_[s].owned.compare_exchange_strong(free, true, std::memory_order_acquire)) return s;
  }
  return -1;
}

bool ThreadPool::runChunksOf(Slot& slot, uint64_t sequence, uint32_t bit) {
  const long chunks = slot.chunks.load(std::memory_order_relaxed);
  const ChunkFunction function = slot.function.load(std::memory_order_relaxed);
  void* const context = slot.context.load(std::memory_order_relaxed);
  bool ran = false;
  uint64_t next = slot.next.load(std::memory_order_acquire);
  for (;;) {
    // A claim is a compare-and-swap against the loop it was made for: one made after the
    // loop closed, or after the slot took a newer loop, fails and changes nothing (a plain
    // increment would use up a chunk of the newer loop that nobody then runs).
    if (sequenceOf(next) != sequence) return ran;
    const long chunk = long(next & kIndexMask);
    if (chunk >= chunks) {
      open_.fetch_and(~bit);  // nothing left to hand out: stop others looking
      return ran;
    }
    if (!slot.next.compare_exchange_weak(next, next + 1, std::memory_order_acq_rel,
                                         std::memory_order_acquire))
      continue;  // `next` holds the current value
    function(context, chunk);
    ran = true;
    slot.done.fetch_add(1, std::memory_order_release);
    next = slot.next.load(std::memory_order_acquire);
  }
}

bool ThreadPool::drain(int s) {
  Slot& slot = slots_[s];
  // While users > 0 the poster does not reuse the slot, so what is read below belongs to
  // the loop whose sequence number is read first.
  // Sequentially consistent with the poster's closing store and its reading of `users`: either
  // the poster sees this worker, or this worker sees the loop closed.
  slot.users.fetch_add(1, std::memory_order_seq_cst);
  const uint64_t sequence = sequenceOf(slot.next.load(std::memory_order_seq_cst));
  bool ran = false;
  if (sequence & 1) ran = runChunksOf(slot, sequence, 1u << s);
  slot.users.fetch_sub(1, std::memory_order_release);
  return ran;
}

void ThreadPool::workerLoop(int index) {
  using Clock = std::chrono::steady_clock;
  auto idleSince = Clock::now();
  int rounds = 0;
  while (!stop_.load(std::memory_order_relaxed)) {
    const uint32_t open = open_.load(std::memory_order_acquire);
    if (open != 0) {
      for (int k = 0; k < kSlots; ++k) {
        const int s = (index + k) % kSlots;
        if (open & (1u << s)) drain(s);
      }
      idleSince = Clock::now();
      rounds = 0;
      continue;
    }
    TRELL_PAUSE();
    if (++rounds % 64 != 0 || Clock::now() - idleSince < kSpinTime) continue;
    // Sleep until the next post. The epoch is read before the last look for work, so a post
    // in between changes it and the wait returns at once.
    const uint32_t epoch = epoch_.load();
    sleepers_.fetch_add(1);
    if (open_.load() == 0 && !stop_.load()) epoch_.wait(epoch);
    sleepers_.fetch_sub(1);
    idleSince = Clock::now();
    rounds = 0;
  }
}

void ThreadPool::wakeSleepers(long wanted) {
  const int sleeping = sleepers_.load();
  if (sleeping == 0) return;
  if (wanted >= sleeping) {
    epoch_.notify_all();
    return;
  }
  for (long i = 0; i < wanted; ++i) epoch_.notify_one();
}

void ThreadPool::run(long chunks, ChunkFunction chunk, void* context) {
  if (chunks > kMaxChunks)
    throw std::length_error("a parallel loop of " + std::to_string(chunks) +
                            " chunks is more than one run takes");
  const int s = chunks > 1 && !threads_.empty() ? acquireSlot() : -1;
  if (s < 0) {
    for (long i = 0; i < chunks; ++i) chunk(context, i);
    return;
  }
  Slot& slot = slots_[s];
  const uint32_t bit = 1u << s;
  slot.chunks.store(chunks, std::memory_order_relaxed);
  slot.function.store(chunk, std::memory_order_relaxed);
  slot.context.store(context, std::memory_order_relaxed);
  slot.done.store(0, std::memory_order_relaxed);
  const uint64_t sequence = sequenceOf(slot.next.load(std::memory_order_relaxed)) + 1;  // odd
  slot.next.store(sequence << 32, std::memory_order_release);
  open_.fetch_or(bit);
  epoch_.fetch_add(1);
  wakeSleepers(chunks - 1);

  runChunksOf(slot, sequence, bit);
  // Done when every chunk is, whoever took them.
  for (int spins = 0; slot.done.load(std::memory_order_acquire) < chunks; ++spins) {
    if (spins < kSpinsBeforeYield)
      TRELL_PAUSE();
    else
      std::this_thread::yield();
  }
  open_.fetch_and(~bit);
  slot.next.store((sequence + 1) << 32, std::memory_order_seq_cst);  // closed
  for (int spins = 0; slot.users.load(std::memory_order_seq_cst) != 0; ++spins) {
    if (spins < kSpinsBeforeYield)
      TRELL_PAUSE();
    else
      std::this_thread::yield();
  }
  slot.owned.store(false, std::memory_order_release);
}

}  // namespace trl::device
