// Linear solvers for the per-pixel system of gpu/OpticalFlowGPU_assembly.h: red-black block SOR
// (device and host-array entries), block-Jacobi preconditioned conjugate gradients with its
// scratch record, the kernels both are built from, and auxiliary variants no pipeline stage
// calls. Device pointers share one pitch (floats); host arrays are packed rows of width floats.
#pragma once

// ---- Red-black SOR ------------------------------------------------------------------------
// Processor-clock ticks (clock()) spent in SORIterations, accumulated over the process.
extern double sortimer;

// One half-sweep: every pixel with (x + y) mod 2 = colour solves its 2 x 2 block against the
// current values of its four neighbours (planes 4, 6, 8, 10, those inside the image) and
// relaxes towards that solution, du = du* omega + (1 - omega) du (fused). A block with
// |det| <= 1e-4 gets du* = dv* = 0. Launch: block 16 x 16, each block covering 32 columns and
// 16 rows, grid ((width/2 + 16)/16, (height + 15)/16), 4896 bytes of dynamic shared memory.
void SORiteration_mem_opt_kernel(float* matrix, float* rhs, float* du, float* dv, int height,
                                 int width, int colour, float omega, int pitch);

// `iterations` full sweeps (colour 0, then colour 1) on device planes; no check.
void gRedBlack(float* matrix, float* rhs, float* du, float* dv, int height, int width, int pitch,
               int iterations, float omega);

// Host arrays: uploads the system and the start value (two packed planes, du then dv; `start`
// may alias outDu), runs `iterations` sweeps with a "SOR" checkpoint after each, downloads du
// into outDu and dv into outDv and adds the processor time to sortimer. Failures are fatal.
void SORIterations(float* matrix, float* rhs, float* outDu, float* outDv, float* start, int height,
                   int width, float omega, int iterations);

// ---- Conjugate gradients ------------------------------------------------------------------
// Scratch of gPCG, owned by the caller: five device buffers of at least 2 * pitch * height
// floats for the largest level served. `spare` is neither read nor written by the solver.
struct CGtmp {
  float* residual;   // r
  float* precond;    // z = M^-1 r
  float* spare;      // unused
  float* searchDir;  // p
  float* product;    // q = A p
};

// Block-Jacobi preconditioned CG for exactly `iterations` iterations (fewer only when |r.z|
// falls below 1e-5 at the top of one), warm-started from and improving (du, dv) in place.
// dv is expected at du + pitch * height (one two-plane buffer); the solver also accepts two
// separate planes. Inner products are those of cublasSdot over all 2 * pitch * height floats.
// A launch failure ends the process at the "CG" checkpoint. Allocates nothing on the device.
void gPCG(float* matrix, float* rhs, float* du, float* dv, int height, int width, int pitch,
          int iterations, CGtmp cg);

// Host arrays (packed rows): uploads, runs gPCG, prints "Time= %f ms\n", downloads du and dv.
void PCG(float* matrix, float* rhs, float* du, float* dv, int height, int width, int iterations);

// Pixel kernels (block 16 x 16, grid ceil(width/16) x ceil(height/16)); each pixel handles
// both planes. Neighbours outside the image are skipped, never read.
// r = rhs - A x with x = (du, dv); the _opt_ launch gets 2592 shared bytes.
void computeResidual_opt_kernel(float* matrix, float* rhs, float* du, float* dv, int height,
                                int width, int pitch, float* r);
void computeResidual_kernel(float* matrix, float* rhs, float* du, float* dv, int height, int width,
                            int pitch, float* r);
// q = A p with p = (pu, pv); the _opt_ launch gets 2592 shared bytes.
void mvm_opt_kernel(float* matrix, float* pu, float* pv, int height, int width, int pitch,
                    float* q);
void mvm_kernel(float* matrix, float* pu, float* pv, int height, int width, int pitch, float* q);
// z = M^-1 r with M the pixel's 2 x 2 block (planes 0, 1, 3); |det| <= 1e-4 passes r through.
void applyBlockJacobiPreconditioner_kernel(float* matrix, float* r, float* z, int height, int width,
                                           int pitch);
// z = r / diag, a diagonal entry of magnitude below 1e-6 taken as 1.
void applyJacobiPreconditioner_kernel(float* matrix, float* r, float* z, int height, int width,
                                      int pitch);
// Pixels at even x with their right neighbour as one 4 x 4 block coupled through plane 8:
// z = D^-1 r - D^-1 C D^-1 r (first-order approximate inverse, symmetric), D the two 2 x 2
// blocks; a nearly singular 2 x 2 block is taken as the identity. Threads at odd x idle.
void applyDoubleBlockJacobiPreconditioner_kernel(float* matrix, float* r, float* z, int height,
                                                 int width, int pitch);

// Vector kernels over rows x width (grid ceil(width/16) x 2*ceil(height/16), rows = 2*height
// for two-plane vectors): x = p a + x, then r = q b + r (fused); and p = p s + z.
void mySaxpy2_kernel(float* x, float* p, float a, float* r, float* q, float b, int rows, int width,
                     int pitch);
void Scale_and_Add_kernel(float* p, float* z, float s, int rows, int width, int pitch);

// Auxiliary pixel kernels. Row scaling: s0 = A00, s1 = A11 (1 where below 10 in magnitude);
// A00 /= s0, A11 /= s1, planes 1, 2, 4, 6, 8, 10 /= sqrt(s0 s1), b0 /= sqrt(s0), b1 /= sqrt(s1),
// scale = (sqrt(s0), sqrt(s1)). inverseScaling: out = x / scale in both planes.
void applyRowScaling_kernel(float* matrix, float* rhs, float* scale, int height, int width,
                            int pitch);
void inverseScaling_kernel(float* scale, float* x, float* out, int height, int width, int pitch);
void Add1_kernel(float* a, float* b, int height, int width, int pitch);   // a += b
void Scale1_kernel(float* a, int height, int width, int pitch, float s);  // a *= s

// Residual diagnostics. gComputeResidual (device planes, r of two planes as scratch) launches
// computeResidual_kernel, checks "Residual" and returns the float sum of r^2 in index order;
// computeResidual does the same from packed host arrays.
float gComputeResidual(float* matrix, float* rhs, float* du, float* dv, float* r, int height,
                       int width, int pitch);
float computeResidual(float* matrix, float* rhs, float* du, float* dv, int height, int width);

// Point Gauss-Seidel with relaxation on packed host arrays, row by row, du then dv per pixel;
// prints "%d %f\n" with the sweep number (0 first) and computeResidual.
void GaussSeidel(float* matrix, float* rhs, float* du, float* dv, int height, int width,
                 float omega, int iterations);

namespace trl::solvers {

// The conjugate-gradient iteration of gPCG as the plain sequence of the kernels above and
// cublasSdot, one launch per step. gPCG runs fusedPCG, which gives the same bits; this path
// is the reference it is tested against and what a GPU build runs. No checkpoint.
void kernelPCG(float* matrix, float* rhs, float* du, float* dv, int height, int width, int pitch,
               int iterations, CGtmp cg);

// The same iteration in two fused CPU sweeps per iteration over row bands: one advances x and
// p by the previous step and forms q = A p with p.q, the other updates r and forms r.z. Every
// value, scratch buffers included, and every inner product (cublasSdot's chunked double
// accumulation) is bit for bit that of kernelPCG, for any number of threads.
void fusedPCG(float* matrix, float* rhs, float* du, float* dv, int height, int width, int pitch,
              int iterations, CGtmp cg);

}  // namespace trl::solvers
