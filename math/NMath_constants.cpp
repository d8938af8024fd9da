// Constants of NMath.
#include "math/NMath.h"

namespace NMath {

const float Pi = 3.1415927f;

}  // namespace NMath
