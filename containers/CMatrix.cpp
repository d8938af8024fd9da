// Instantiations of CMatrix carried by the library.
#include "containers/CMatrix.h"

template class CMatrix<float>;
template class CMatrix<double>;
template class CMatrix<int>;
template class CMatrix<bool>;
