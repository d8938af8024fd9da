// Small fixtures shared by the filter tests: reproducible random images, transposition, a
// bit-for-bit comparison and a scope that sets the runtime's thread count.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "containers/CMatrix.h"
#include "containers/CTensor.h"
#include "device/parallel.h"

namespace filters_test {

inline CTensor<float> randomTensor(int x, int y, int z, unsigned seed = 7) {
  CTensor<float> t(x, y, z);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(-100.0f, 100.0f);
  for (int i = 0; i < t.size(); ++i) t[i] = value(rng);
  return t;
}

// Swaps x and y in every channel plane.
inline CTensor<float> transposed(const CTensor<float>& t) {
  CTensor<float> r(t.ySize(), t.xSize(), t.zSize());
  for (int z = 0; z < t.zSize(); ++z)
    for (int y = 0; y < t.ySize(); ++y)
      for (int x = 0; x < t.xSize(); ++x) r(y, x, z) = t(x, y, z);
  return r;
}

inline CMatrix<float> row(std::initializer_list<float> values) {
  CMatrix<float> m(static_cast<int>(values.size()), 1);
  int i = 0;
  for (float v : values) m[i++] = v;
  return m;
}

template <class A, class B>
::testing::AssertionResult sameBits(const A& a, const B& b) {
  if (a.size() != b.size()) return ::testing::AssertionFailure() << "sizes differ";
  for (int i = 0; i < a.size(); ++i)
    if (std::memcmp(&a.data()[i], &b.data()[i], sizeof(float)) != 0)
      return ::testing::AssertionFailure()
             << "element " << i << ": " << a.data()[i] << " vs " << b.data()[i];
  return ::testing::AssertionSuccess();
}

// Sets the runtime's thread count for its lifetime.
class Threads {
 public:
  explicit Threads(int n) : mSaved(trl::device::threadCount()) { trl::device::setThreadCount(n); }
  ~Threads() { trl::device::setThreadCount(mSaved); }

 private:
  int mSaved;
};

}  // namespace filters_test
