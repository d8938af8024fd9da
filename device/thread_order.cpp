// The checking orders of the CPU backend's launches and their environment variable.
#include "device/thread_order.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <numeric>
#include <stdexcept>
#include <string>

namespace trl::device {
namespace {

constexpr int kUnresolved = -1;
std::atomic<int> chosenOrder{kUnresolved};

ThreadOrder orderFromEnvironment() {
  const char* value = std::getenv("TRELL_CHECK_THREAD_ORDER");
  if (value == nullptr || *value == '\0') return ThreadOrder::natural;
  const std::string v = value;
  if (v == "reverse") return ThreadOrder::reverse;
  if (v == "shuffle") return ThreadOrder::shuffle;
  throw std::invalid_argument("TRELL_CHECK_THREAD_ORDER must be reverse or shuffle, not '" + v +
                              "'");
}

// splitmix64: a small, well-mixed generator; the permutation depends on the seed alone.
std::uint64_t nextRandom(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

}  // namespace

ThreadOrder threadOrder() {
  int order = chosenOrder.load(std::memory_order_relaxed);
  if (order == kUnresolved) {
    order = int(orderFromEnvironment());
    int expected = kUnresolved;
    // A concurrent setThreadOrder wins over the environment.
    if (!chosenOrder.compare_exchange_strong(expected, order)) order = expected;
  }
  return ThreadOrder(order);
}

void setThreadOrder(ThreadOrder order) {
  chosenOrder.store(int(order));
}

ScopedThreadOrder::ScopedThreadOrder(ThreadOrder order) : saved_(threadOrder()) {
  setThreadOrder(order);
}

ScopedThreadOrder::~ScopedThreadOrder() {
  setThreadOrder(saved_);
}

std::vector<long> orderedIndices(ThreadOrder order, long count, std::uint64_t seed) {
  std::vector<long> indices(size_t(count > 0 ? count : 0));
  std::iota(indices.begin(), indices.end(), 0L);
  if (order == ThreadOrder::reverse) {
    std::reverse(indices.begin(), indices.end());
  } else if (order == ThreadOrder::shuffle) {
    // Fisher-Yates; the modulo's slight bias does not matter for a checking order.
    std::uint64_t state = seed;
    for (size_t i = indices.size(); i > 1; --i)
      std::swap(indices[i - 1], indices[nextRandom(state) % i]);
  }
  return indices;
}

}  // namespace trl::device
