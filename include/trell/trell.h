// Everything a caller of the method needs in one include: the entry points (trell, runFlowGPU,
// runFlow), their options and progress (trl::FlowOptions), the .flo files, colour coding and
// error measures of COpticFlow, and the library's thread count.
#pragma once

#include <trell/device/parallel.h>
#include <trell/driver/trell.h>
#include <trell/driver/trell_options.h>
#include <trell/driver/trell_runFlow.h>
#include <trell/flow/COpticFlowPart.h>
