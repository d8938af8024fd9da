// The coarse-to-fine variational solver: the pyramid's level arithmetic, the device entry that
// solves from the coarsest level to the finest and refines at full size, and its two host-array
// entries (with and without the match term).
#pragma once

#include <vector>

// Flow from image 1 to image 2 (device stacks of `channels` planes, `pitch` floats per row, the
// pitch cudaMallocPitch gives for rows of width floats) pulled towards the match field (matchU,
// matchV in pixels, matchWeight > 0 where a match exists). Delivers two device planes of height
// rows at that pitch through u and v; the caller releases them. The inputs are not modified.
// Levels shrink by eta; each runs outerIterations fixed-point iterations of innerIterations CG
// iterations, then five passes at full size run without the match term and with doubled inner
// iterations. sigma > 0 only prints a notice; flag and last are passed on unread. Prints the
// scale count, skipped levels and four timing lines. Empty images deliver null planes.
void gVariationalFlowTrell(float* image1, float* image2, float** u, float** v, float* matchU,
                           float* matchV, float* matchWeight, int flag, int height, int width,
                           int pitch, int channels, float sigma, float alpha, float beta,
                           float gamma, float eta, int outerIterations, int innerIterations,
                           int last);

// The same on packed host arrays (rows of width floats; images of height * channels rows, the
// match planes and the results u, v of height rows). Uploads, solves with sigma 0, downloads
// and prints "memcpy time = %f ms".
void variationalFlowTrell(float* image1, float* image2, float* u, float* v, float* matchU,
                          float* matchV, float* matchWeight, int flag, int height, int width,
                          int channels, float sigma, float alpha, float beta, float gamma,
                          float eta, int outerIterations, int innerIterations, int last);

// Host arrays as variationalFlowTrell, solved without a match term at any level (the match
// arrays are not read); honours sigma's notice.
void variationalFlow(float* image1, float* image2, float* u, float* v, float* matchU, float* matchV,
                     float* matchWeight, int flag, int height, int width, int channels, float sigma,
                     float alpha, float beta, float gamma, float eta, int outerIterations,
                     int innerIterations, int last);

namespace trl::gpu {

// One step of the level loop.
struct PyramidLevel {
  int level;                        // L: S .. 0 the pyramid, -1 .. -5 the full-size passes
  int width, height;                // ceil(eta^max(L, 0) * size), in single precision
  int coarserWidth, coarserHeight;  // the same with exponent max(L, 0) + 1
  bool skipped;                     // same size as the next coarser level: nothing is solved
};

struct PyramidPlan {
  int scales = 0;  // S, printed as "# scales = S"
  // Every pyramid level would repeat its coarser size (for eta 0.95: the smaller side at most
  // 15, the other below 20): the skip test is dropped and the image is solved at its own size
  // alone, the finest level and the five passes. The passes themselves are never skipped.
  bool singleLevel = false;
  std::vector<PyramidLevel> levels;  // L = S down to -5
};

// S = trunc(ln(15 / min(height, width)) / ln(eta)), the quotient and its logarithm in double,
// ln(eta) in single precision; 0 where that is negative or not finite.
int pyramidScaleCount(int height, int width, float eta);

// The levels the solver visits for an image of height x width and factor eta.
PyramidPlan pyramidPlan(int height, int width, float eta);

// What the level loop hands to one fixed-point step (device planes of the level's pitch).
struct LevelStep {
  int level;  // L
  int width, height, pitch;
  float gamma;
  int innerIterations;
  const float *image1, *warped, *mask, *matchU, *matchV, *matchWeight, *u, *v;
};

// A diagnostic hook, called with each level's inputs right before its fixed-point step.
using LevelStepObserver = void (*)(const LevelStep& step, void* context);

// A gate asked before each step of the level loop (skipped levels too) with the steps done so
// far and the steps in all; true ends the solve there: the planes of the last level solved
// (null before the first) are delivered as usual and every scratch plane is released. The
// caller then knows the delivered planes are not the result.
using LevelGate = bool (*)(int done, int steps, void* context);

// What the caller of one solve watches and stops it by. Each belongs to that call alone (the
// two directions of a flow computation solve side by side, each with its own); a null hook
// changes nothing.
struct LevelHooks {
  LevelGate gate = nullptr;
  void* gateContext = nullptr;
  LevelStepObserver observer = nullptr;
  void* observerContext = nullptr;
};

// gVariationalFlowTrell with the call's hooks.
void variationalFlowOnDevice(float* image1, float* image2, float** u, float** v, float* matchU,
                             float* matchV, float* matchWeight, int flag, int height, int width,
                             int pitch, int channels, float sigma, float alpha, float beta,
                             float gamma, float eta, int outerIterations, int innerIterations,
                             int last, const LevelHooks& hooks);

}  // namespace trl::gpu
