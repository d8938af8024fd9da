// Element counts of the containers: the product of 32-bit extents, rejected
// when an extent is negative or the product does not fit a 32-bit count.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace trl::containers {

inline int elementCount(int x, int y = 1, int z = 1) {
  if (x < 0 || y < 0 || z < 0)
    throw std::invalid_argument("container extents must not be negative: " + std::to_string(x) +
                                "x" + std::to_string(y) + "x" + std::to_string(z));
  const std::int64_t count = std::int64_t{x} * y * z;
  if (count > INT32_MAX)
    throw std::invalid_argument("container of " + std::to_string(x) + "x" + std::to_string(y) +
                                "x" + std::to_string(z) + " elements exceeds a 32-bit count");
  return static_cast<int>(count);
}

// Owned element array of `count` elements; null for an empty container.
template <class T>
T* allocateElements(int count) {
  return count > 0 ? new T[count] : nullptr;
}

}  // namespace trl::containers
