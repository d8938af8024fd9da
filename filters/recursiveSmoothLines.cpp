// Line kernels of the recursive Gaussian. The recurrences run in single precision in the order
// written (k term, plus the 2e term, minus the e2 term); the build does not fuse multiply-adds,
// so the lane version below gives every line the same bits as the plain one.
#include "filters/recursiveSmoothLines.h"

#include <cmath>
#include <utility>

#include "math/NMath.h"

namespace trl::filters {

RecursiveCoefficients recursiveCoefficients(float sigma) {
  // Each coefficient is formed in double from the float values before it, then rounded.
  const double pi = NMath::Pi;
  RecursiveCoefficients c;
  const float alpha = static_cast<float>(2.5 / (static_cast<double>(sigma) * std::sqrt(pi)));
  const float e = static_cast<float>(std::exp(-static_cast<double>(alpha)));
  const float e2 = e * e;
  const double oneMinusE = 1.0 - static_cast<double>(e);
  c.k = static_cast<float>(oneMinusE * oneMinusE /
                           (2.0 * static_cast<double>(alpha) * e + 1.0 - static_cast<double>(e2)));
  c.c1 = static_cast<float>((static_cast<double>(alpha) - 1.0) * e);
  c.c2 = static_cast<float>((static_cast<double>(alpha) + 1.0) * e);
  c.twoE = 2.0f * e;
  c.e2 = e2;
  c.borderGain = 2.0 * static_cast<double>(e) - static_cast<double>(e2);
  return c;
}

namespace {

// Second forward output: the border term 0.5 f0 (2e - e2) is formed in double and the sum
// rounded to float; the k term stays single precision.
inline float forwardSecond(float f0, float f1, const RecursiveCoefficients& c) {
  const float kTerm = (f0 * c.c1 + f1) * c.k;
  return static_cast<float>(static_cast<double>(kTerm) +
                            0.5 * static_cast<double>(f0) * c.borderGain);
}

// Second backward output, all single precision.
inline float backwardSecond(float fLast, const RecursiveCoefficients& c) {
  return fLast * (c.c2 - c.e2) * c.k + 0.5f * fLast * (c.twoE - c.e2);
}

}  // namespace

void recursiveSmoothLine(float* f, int n, std::ptrdiff_t stride, const RecursiveCoefficients& c,
                         float* p, float* q) {
  if (n < 2) return;
  auto at = [&](int i) -> float& { return f[i * stride]; };

  // Causal pass; the output before p[0] is taken equal to p[0].
  p[0] = 0.5f * at(0);
  p[1] = forwardSecond(at(0), at(1), c);
  for (int i = 2; i < n; ++i)
    p[i] = (at(i - 1) * c.c1 + at(i)) * c.k + c.twoE * p[i - 1] - c.e2 * p[i - 2];

  // Anticausal pass; the sample beyond the end repeats the last one.
  q[n - 1] = 0.5f * at(n - 1);
  q[n - 2] = backwardSecond(at(n - 1), c);
  for (int i = n - 3; i >= 0; --i)
    q[i] = (at(i + 1) * c.c2 - at(i + 2) * c.e2) * c.k + c.twoE * q[i + 1] - c.e2 * q[i + 2];

  for (int i = 0; i < n; ++i) at(i) = p[i] + q[i];
}

void recursiveSmoothLanes(float* f, int n, std::ptrdiff_t stride, int lanes,
                          const RecursiveCoefficients& c, float* p) {
  if (n < 2 || lanes <= 0) return;
  const float k = c.k, c1 = c.c1, c2 = c.c2, twoE = c.twoE, e2 = c.e2;

  // Causal pass into p (row i of p holds output i of every lane).
  {
    const float* f0 = f;
    const float* f1 = f + stride;
    float* p0 = p;
    float* p1 = p + lanes;
    for (int l = 0; l < lanes; ++l) p0[l] = 0.5f * f0[l];
    for (int l = 0; l < lanes; ++l) p1[l] = forwardSecond(f0[l], f1[l], c);
  }
  for (int i = 2; i < n; ++i) {
    const float* fPrev = f + (i - 1) * stride;
    const float* fCur = f + i * stride;
    const float* pPrev = p + static_cast<std::ptrdiff_t>(i - 1) * lanes;
    const float* pPrev2 = p + static_cast<std::ptrdiff_t>(i - 2) * lanes;
    float* pCur = p + static_cast<std::ptrdiff_t>(i) * lanes;
    for (int l = 0; l < lanes; ++l)
      pCur[l] = (fPrev[l] * c1 + fCur[l]) * k + twoE * pPrev[l] - e2 * pPrev2[l];
  }

  // Anticausal pass, writing each output as soon as its sum is known. The input samples i+1
  // and i+2 it still needs are kept in fNext / fNext2, as the line is overwritten behind it.
  float bufF[2][kMaxLanes], bufQ[2][kMaxLanes];
  float* fNext = bufF[0];
  float* fNext2 = bufF[1];
  float* qNext = bufQ[0];
  float* qNext2 = bufQ[1];
  {
    float* fl = f + (n - 1) * stride;
    const float* pl = p + static_cast<std::ptrdiff_t>(n - 1) * lanes;
    for (int l = 0; l < lanes; ++l) {
      const float x = fl[l];
      qNext[l] = 0.5f * x;
      fNext[l] = x;
      fl[l] = pl[l] + qNext[l];
    }
  }
  {
    float* fl = f + (n - 2) * stride;
    const float* pl = p + static_cast<std::ptrdiff_t>(n - 2) * lanes;
    for (int l = 0; l < lanes; ++l) {
      const float x = fl[l];
      qNext2[l] = backwardSecond(fNext[l], c);
      fNext2[l] = x;
      fl[l] = pl[l] + qNext2[l];
    }
    // Now fNext2/qNext2 hold sample and output n-2: swap so that fNext is the nearer one.
    std::swap(fNext, fNext2);
    std::swap(qNext, qNext2);
  }
  for (int i = n - 3; i >= 0; --i) {
    float* fl = f + i * stride;
    const float* pl = p + static_cast<std::ptrdiff_t>(i) * lanes;
    // The slot of sample/output i+2 is free after this step: reuse it for sample/output i.
    for (int l = 0; l < lanes; ++l) {
      const float x = fl[l];
      const float q = (fNext[l] * c2 - fNext2[l] * e2) * k + twoE * qNext[l] - e2 * qNext2[l];
      fNext2[l] = x;
      qNext2[l] = q;
      fl[l] = pl[l] + q;
    }
    std::swap(fNext, fNext2);
    std::swap(qNext, qNext2);
  }
}

}  // namespace trl::filters
