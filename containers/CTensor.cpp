// Instantiations of CTensor carried by the library.
#include "containers/CTensor.h"

template class CTensor<float>;
