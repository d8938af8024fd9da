// Exceptions of the container and filter family. Each constructor writes its
// one-line message to standard error (and flushes) before the object is
// thrown; the objects carry no data, so a handler learns only the type.
#pragma once

// Source and result containers of a filter differ in size.
class EFilterIncompatibleSize {
 public:
  EFilterIncompatibleSize(int sourceSize, int resultSize);
};

// A tensor channel does not fit the matrix it is copied to or from.
// Arguments: the matrix's width and height, then the tensor's.
class ETensorIncompatibleSize {
 public:
  ETensorIncompatibleSize(int x1, int y1, int x2, int y2);
};

// Operands of a matrix product do not fit: (xSize, ySize) of the left operand,
// then of the right one.
class EIncompatibleMatrices {
 public:
  EIncompatibleMatrices(int cols1, int rows1, int cols2, int rows2);
};

// A square matrix was required.
class ENonquadraticMatrix {
 public:
  ENonquadraticMatrix(int xSize, int ySize);
};

// Part of the filter family's interface; nothing raises it and it writes nothing.
class EFilterNotAvailable {
 public:
  EFilterNotAvailable();
};
