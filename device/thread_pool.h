// The worker pool behind parallelFor. A loop is posted into one of a few job slots; the
// workers and the posting thread take its chunks one at a time from an atomic counter, and
// the poster returns as soon as every chunk is done, whether or not every worker ever looked
// at the job. Several threads may post loops at once (the two directions of one flow
// computation run side by side), each into its own slot. Idle workers spin for a short while
// and then sleep until work is posted.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace trl::device {

class ThreadPool {
 public:
  // Chunk function: chunk(context, index of the chunk).
  using ChunkFunction = void (*)(void* context, long chunk);

  // A pool of `workers` threads besides the posting threads (0 runs everything inline).
  explicit ThreadPool(int workers);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // The most chunks one run takes: the chunk index shares a 64-bit word with a sequence
  // number.
  static constexpr long kMaxChunks = 1L << 31;

  // Runs chunk(context, i) for i in [0, chunks) on the pool and the calling thread; returns
  // when all are done. Exceptions must not leave `chunk`. Throws std::length_error for more
  // than kMaxChunks chunks.
  void run(long chunks, ChunkFunction chunk, void* context);

  int workers() const { return int(threads_.size()); }

 private:
  static constexpr int kSlots = 8;

  // One posted loop. `next` packs a sequence number (odd while the loop is open) and the
  // next chunk to hand out, so a claim made against a finished loop fails. `users` counts
  // workers that may still read the slot; the poster waits for it to drop to 0 before the
  // slot (and the caller's context) is reused.
  struct alignas(64) Slot {
    std::atomic<uint64_t> next{0};
    std::atomic<long> chunks{0};
    std::atomic<ChunkFunction> function{nullptr};
    std::atomic<void*> context{nullptr};
    alignas(64) std::atomic<long> done{0};
    alignas(64) std::atomic<int> users{0};
    std::atomic<bool> owned{false};
  };

  void workerLoop(int index);
  // Takes and runs chunks of slot s until none is left; returns whether it ran any.
  bool drain(int s);
  bool runChunksOf(Slot& slot, uint64_t sequence, uint32_t bit);
  int acquireSlot();
  // Wakes up to `wanted` sleeping workers for a newly posted loop. A loop of n chunks needs at
  // most n - 1 helpers beside its poster; a worker woken beyond that finds nothing to take,
  // spins and sleeps again.
  void wakeSleepers(long wanted);

  Slot slots_[kSlots];
  alignas(64) std::atomic<uint32_t> open_{0};   // bit s: slot s holds a loop with chunks left
  alignas(64) std::atomic<uint32_t> epoch_{0};  // bumped by every post; sleepers wait on it
  std::atomic<int> sleepers_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace trl::device
