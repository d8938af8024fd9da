// Instantiations of CVector carried by the library.
#include "containers/CVector.h"

template class CVector<float>;
template class CVector<double>;
template class CVector<int>;
