// Small helpers for the NMath tests: matrices from row lists and products
// computed in double as references.
#pragma once

#include <initializer_list>
#include <vector>

#include "containers/CMatrix.h"
#include "containers/CVector.h"

namespace nmathtest {

// Matrix from its rows; element (x, y) is row y, column x.
inline CMatrix<float> rows(std::initializer_list<std::initializer_list<float>> values) {
  const int height = static_cast<int>(values.size());
  const int width = static_cast<int>(values.begin()->size());
  CMatrix<float> m(width, height);
  int y = 0;
  for (const auto& row : values) {
    int x = 0;
    for (float v : row) m(x++, y) = v;
    ++y;
  }
  return m;
}

inline CVector<float> vector(std::initializer_list<float> values) {
  CVector<float> v(static_cast<int>(values.size()));
  int i = 0;
  for (float value : values) v[i++] = value;
  return v;
}

// a * b in double, as a reference for the routines under test.
inline std::vector<double> product(const CMatrix<float>& a, const CMatrix<float>& b) {
  std::vector<double> result(static_cast<std::size_t>(b.xSize()) * a.ySize(), 0.0);
  for (int y = 0; y < a.ySize(); ++y)
    for (int x = 0; x < b.xSize(); ++x)
      for (int k = 0; k < a.xSize(); ++k)
        result[y * b.xSize() + x] += static_cast<double>(a(k, y)) * b(x, k);
  return result;
}

inline CMatrix<float> transposed(const CMatrix<float>& m) {
  CMatrix<float> t(m.ySize(), m.xSize());
  for (int y = 0; y < m.ySize(); ++y)
    for (int x = 0; x < m.xSize(); ++x) t(y, x) = m(x, y);
  return t;
}

}  // namespace nmathtest
