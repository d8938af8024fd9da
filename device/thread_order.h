// The order in which the CPU backend runs the threads of a block and the blocks of a grid.
// Kernels must not depend on it (a GPU gives no order at all); the checking orders run the
// threads of each block between two barriers in reverse or in a shuffled order, and the
// blocks of a grid shuffled, so that a test can compare their results with the natural order.
#pragma once

#include <cstdint>
#include <vector>

namespace trl::device {

enum class ThreadOrder { natural, reverse, shuffle };

// The order launches use. Resolved on first use from TRELL_CHECK_THREAD_ORDER ("reverse" or
// "shuffle"; unset or empty is the natural order), unless setThreadOrder chose one. Throws
// std::invalid_argument, naming the value, for any other value of the variable.
ThreadOrder threadOrder();

// Fixes the order for every later launch of the process (for tests).
void setThreadOrder(ThreadOrder order);

// Sets an order for the lifetime of the object and restores the previous one.
class ScopedThreadOrder {
 public:
  explicit ScopedThreadOrder(ThreadOrder order);
  ~ScopedThreadOrder();
  ScopedThreadOrder(const ScopedThreadOrder&) = delete;
  ScopedThreadOrder& operator=(const ScopedThreadOrder&) = delete;

 private:
  ThreadOrder saved_;
};

// The indices 0 .. count - 1 in the given order: ascending, descending, or a permutation that
// depends on `seed` alone (a fixed seed gives the same permutation on every run).
std::vector<long> orderedIndices(ThreadOrder order, long count, std::uint64_t seed);

}  // namespace trl::device
