// The solver unit's three process-wide texture references. Each starts unnormalised, with
// point filtering, clamp addressing and one 32-bit float channel; every user sets the filter
// and address modes it needs right before binding. Only tex_im is ever bound and read.
#pragma once

#include "device/texture.h"

extern trell::device::texture<float, 2, trell::device::cudaReadModeElementType> tex_im;
extern trell::device::texture<float, 2, trell::device::cudaReadModeElementType> tex_frame1;
extern trell::device::texture<float, 2, trell::device::cudaReadModeElementType> tex_frame2;
