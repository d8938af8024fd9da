// One-dimensional filter kernels: CFilter (taps plus the index of the tap at offset 0), the
// sampled and normalised Gaussian CSmooth and the central-difference CDerivative (sizes 3 and
// 5). Tap k is applied at offset k - delta(). The library instantiates them for float.
#pragma once

#include "containers/CVector.h"

template <class T>
class CFilter : public CVector<T> {
 public:
  CFilter() = default;
  // `size` taps, tap `delta` at offset 0; the taps are unspecified until filled.
  CFilter(int size, int delta) : CVector<T>(size), mDelta(delta) {}
  CFilter(int size, int delta, T value) : CVector<T>(size, value), mDelta(delta) {}
  ~CFilter() override = default;

  // Index of the tap at offset 0: the kernel reaches delta() samples to the low side and
  // size() - delta() - 1 to the high side.
  int delta() const { return mDelta; }
  void setDelta(int delta) { mDelta = delta; }

 protected:
  int mDelta = 0;
};

template <class T>
class CSmooth : public CFilter<T> {
 public:
  // Gaussian of standard deviation sigma (pixels), cut at radius ceil(sigma * precision), with
  // taps that sum to 1. A sigma that is not positive gives the identity (one tap of 1); a
  // negative precision cuts at radius 0.
  CSmooth(float sigma, float precision);
  ~CSmooth() override = default;
};

template <class T>
class CDerivative : public CFilter<T> {
 public:
  // First derivative, positive towards increasing coordinates: size 3 gives
  // (f(x+1) - f(x-1)) / 2, size 5 the fourth-order central difference. Other sizes throw
  // std::invalid_argument.
  explicit CDerivative(int size);
  ~CDerivative() override = default;
};

extern template class CFilter<float>;
extern template class CSmooth<float>;
extern template class CDerivative<float>;
