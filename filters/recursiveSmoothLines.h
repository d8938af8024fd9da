// Line kernels of the recursive (Deriche-type) Gaussian: the coefficients for a sigma, the
// plain one-line filter, and the lane-parallel version that filters many lines in lock step.
// Both give the same values bit for bit; NFilter::recursiveSmoothX/Y are built on the latter.
#pragma once

#include <cstddef>

namespace trl::filters {

// Filter weights of the second-order recursive Gaussian for one sigma (all single precision
// except borderGain, the factor 2e - e2 formed in double for the forward pass's second output).
struct RecursiveCoefficients {
  float k = 0;            // common gain a0 of the input taps
  float c1 = 0;           // (alpha - 1) e: forward tap on the previous input, relative to k
  float c2 = 0;           // (alpha + 1) e: backward tap on the next input, relative to k
  float twoE = 0;         // feedback weight on the previous output
  float e2 = 0;           // feedback weight on the output before that (subtracted)
  double borderGain = 0;  // 2e - e2 in double precision
};

// Coefficients for sigma > 0 (sigma in pixels).
RecursiveCoefficients recursiveCoefficients(float sigma);

// Filters one line of n samples in place; sample i sits at f[i * stride]. p and q are scratch
// lines of at least n floats. Lines shorter than two samples are left unchanged.
void recursiveSmoothLine(float* f, int n, std::ptrdiff_t stride, const RecursiveCoefficients& c,
                         float* p, float* q);

// Most lines that recursiveSmoothLanes filters in one call.
inline constexpr int kMaxLanes = 64;

// Filters `lanes` (1 .. kMaxLanes) lines of n samples each in place, side by side: sample i of
// line l sits at f[i * stride + l]. p is scratch of at least n * lanes floats. Every line gets
// exactly the values recursiveSmoothLine gives it.
void recursiveSmoothLanes(float* f, int n, std::ptrdiff_t stride, int lanes,
                          const RecursiveCoefficients& c, float* p);

}  // namespace trl::filters
