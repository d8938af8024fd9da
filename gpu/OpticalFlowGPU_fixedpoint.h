// One warping step of a pyramid level: lagged-weight fixed-point iterations that find the flow
// increment of the linearised energy and add it to the flow, on device planes (with the
// caller-owned scratch record FPtmp) and on packed host arrays.
#pragma once

#include "gpu/solvers.h"

// Scratch of gNonLinearIteration, owned by the caller and sized for the largest level it serves
// (P = pitch * height floats per plane). Passed by value; the step allocates nothing itself.
struct FPtmp {
  float* du;          // 2 P: du, then dv at du + P (one vector for the solver)
  float* dataTensor;  // 6 P: brightness-constancy motion tensor
  float* gradTensor;  // 6 P: gradient-constancy motion tensor
  float* dataWeight;  // P: robust weight of the brightness term
  float* gradWeight;  // P: gamma times the robust weight of the gradient term
  float* matchSum;    // P: sum of the match weights
  float* matchRhsU;   // P: match contribution to the u right-hand side
  float* matchRhsV;   // P: match contribution to the v right-hand side
  float* diffX;       // P: horizontal link diffusivity
  float* diffY;       // P: vertical link diffusivity
  float* matrix;      // 12 P: coefficient planes of the linear system
  float* rhs;         // 2 P: right-hand side
};

// Device planes of one level (shared pitch): builds the motion tensors of first and warped
// (channels planes each) under mask once, then outerIterations times refreshes the robust
// weights, diffusivities and match weights (one match layer) from the current increment,
// assembles the system and improves the increment with innerIterations CG iterations; finally
// u += du, v += dv. du and dv start from zero at every call. The int and the last float are not
// read. Adds its wall time to timer_makematrix and the solver's to timer_solver. A pending
// error after a solve ("Solve") or after the loop ("Iterations") ends the process.
void gNonLinearIteration(float* first, float* warped, float* mask, float* matchU, float* matchV,
                         float* matchWeight, int flag, float* u, float* v, int height, int width,
                         int pitch, int channels, float alpha, float beta, float gamma,
                         int outerIterations, int innerIterations, float last, CGtmp cg, FPtmp fp);

// Host arrays in packed rows of width floats: first and warped of three planes, mask one, the
// match arrays `layers` planes each (the step reads the first). Uploads everything, runs
// gNonLinearIteration with three channels and downloads u and v in place. Device failures end
// the process.
void NonLinearIteration(float* first, float* warped, float* mask, float* matchU, float* matchV,
                        float* matchWeight, int layers, float* u, float* v, int height, int width,
                        float alpha, float beta, float gamma, int outerIterations,
                        int innerIterations, float last);

namespace trl::gpu {

// gNonLinearIteration with one launch per assembly stage (diffusivities, the two data weights,
// the match weights, the matrix) instead of the fused sweep: the same bits, the sequence a GPU
// build runs, and the reference the fused path is tested against.
void nonLinearIterationKernels(float* first, float* warped, float* mask, float* matchU,
                               float* matchV, float* matchWeight, float* u, float* v, int height,
                               int width, int pitch, int channels, float alpha, float beta,
                               float gamma, int outerIterations, int innerIterations, CGtmp cg,
                               FPtmp fp);

}  // namespace trl::gpu
