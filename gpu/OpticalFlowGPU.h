// The device side of the variational solver: conventions, element-wise kernels, diagnostics
// and every stage of the unit. Each stage's header is included here.
#pragma once

#include "gpu/OpticalFlowGPU_conventions.h"
#include "gpu/OpticalFlowGPU_diagnostics.h"
#include "gpu/OpticalFlowGPU_textures.h"
#include "gpu/OpticalFlowGPU_pyramid.h"
#include "gpu/OpticalFlowGPU_warp.h"
#include "gpu/OpticalFlowGPU_tensor.h"
#include "gpu/OpticalFlowGPU_assembly.h"
#include "gpu/solvers.h"
#include "gpu/OpticalFlowGPU_fixedpoint.h"
#include "gpu/OpticalFlowGPU_coarsetofine.h"
#include "gpu/OpticalFlowGPU_objective.h"
