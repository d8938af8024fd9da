// Shape checks shared by the NMath routines: inputs whose extents do not fit a
// routine are rejected with std::invalid_argument, and output containers too
// small for what a routine writes are resized instead of being overrun.
#pragma once

#include <stdexcept>
#include <string>

#include "containers/CMatrix.h"
#include "containers/CVector.h"

namespace NMath::shapes {
namespace {  // internal to the NMath sources, not exported

inline std::string extents(const CMatrix<float>& m) {
  return std::to_string(m.xSize()) + "x" + std::to_string(m.ySize());
}

// Throws std::invalid_argument naming the routine and the offending extents.
[[noreturn]] inline void reject(const char* routine, const std::string& what) {
  throw std::invalid_argument(std::string("NMath::") + routine + ": " + what);
}

inline void requireSquare(const char* routine, const CMatrix<float>& m) {
  if (m.xSize() != m.ySize()) reject(routine, "matrix of " + extents(m) + " is not square");
}

inline void requireLength(const char* routine, const CVector<float>& v, int n) {
  if (v.size() < n)
    reject(routine,
           "vector of " + std::to_string(v.size()) + " elements, " + std::to_string(n) + " needed");
}

inline void requireAtLeast(const char* routine, const CMatrix<float>& m, int xSize, int ySize) {
  if (m.xSize() < xSize || m.ySize() < ySize)
    reject(routine, "matrix of " + extents(m) + ", at least " + std::to_string(xSize) + "x" +
                        std::to_string(ySize) + " needed");
}

// Output vector of at least n elements (resized to n otherwise).
inline void fitOutput(CVector<float>& v, int n) {
  if (v.size() < n) v.resize(n);
}

// Output matrix of at least xSize x ySize (resized to exactly that otherwise).
inline void fitOutput(CMatrix<float>& m, int xSize, int ySize) {
  if (m.xSize() < xSize || m.ySize() < ySize) m.resize(xSize, ySize);
}

}  // namespace
}  // namespace NMath::shapes
