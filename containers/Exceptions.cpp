// Message lines of the container and filter exceptions.
#include "containers/Exceptions.h"

#include <iostream>

EFilterIncompatibleSize::EFilterIncompatibleSize(int sourceSize, int resultSize) {
  std::cerr << "Exception EFilterIncompatibleSize: Initial container size: " << sourceSize
            << "  Resulting container size: " << resultSize << std::endl;
}

// Both x values come first, then both y values.
ETensorIncompatibleSize::ETensorIncompatibleSize(int x1, int y1, int x2, int y2) {
  std::cerr << "Exception ETensorIncompatibleSize: x = " << x1 << ":" << x2 << ", y = " << y1 << ":"
            << y2 << std::endl;
}

EIncompatibleMatrices::EIncompatibleMatrices(int cols1, int rows1, int cols2, int rows2) {
  std::cerr << "Exception EIncompatibleMatrices: M1 = " << cols1 << "x" << rows1
            << "  M2 = " << cols2 << "x" << rows2 << std::endl;
}

// The message text keeps its historical spelling: stored logs and callers match on it.
ENonquadraticMatrix::ENonquadraticMatrix(int xSize, int ySize) {
  std::cerr << "Exception ENonquadarticMatrix: M = " << xSize << "x" << ySize << std::endl;
}

EFilterNotAvailable::EFilterNotAvailable() = default;
