// Argument checks shared by the correlation and box filters: equal extents of source and
// result (else EFilterIncompatibleSize with both element counts), and a private copy of the
// source when the caller passes one container as both, so no output reads an overwritten input.
#pragma once

#include "containers/CMatrix.h"
#include "containers/CTensor.h"
#include "containers/Exceptions.h"

namespace trl::filters {

template <class T>
bool sameExtents(const CMatrix<T>& a, const CMatrix<T>& b) {
  return a.xSize() == b.xSize() && a.ySize() == b.ySize();
}

template <class T>
bool sameExtents(const CTensor<T>& a, const CTensor<T>& b) {
  return a.xSize() == b.xSize() && a.ySize() == b.ySize() && a.zSize() == b.zSize();
}

// Runs body(input array, output array) unless the containers are empty.
template <class C, class Body>
void withDistinctSource(const C& source, C& result, Body body) {
  if (!sameExtents(source, result)) throw EFilterIncompatibleSize(source.size(), result.size());
  if (source.size() == 0) return;
  if (source.data() == result.data()) {
    const C copy(source);
    body(copy.data(), result.data());
  } else {
    body(source.data(), result.data());
  }
}

}  // namespace trl::filters
