// Everything the device code needs from its backend: runtime, launches, textures,
// constant tables and the BLAS inner product.
#pragma once

#include "device/backend.h"
#include "device/cublas.h"
#include "device/hd.h"
#include "device/launch.h"
#include "device/runtime.h"
#include "device/symbol.h"
#include "device/texture.h"
