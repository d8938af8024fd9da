// Construction of the Gaussian and derivative kernels, and the float instantiations.
#include "filters/CFilter.h"

#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>

#include "math/NMath.h"

template <class T>
CSmooth<T>::CSmooth(float sigma, float precision) {
  // sigma <= 0 (or so small that sigma^2 underflows) has no Gaussian: smooth by nothing.
  const float sigma2 = sigma * sigma;
  if (!(sigma > 0) || !(sigma2 > 0)) {
    this->resize(1);
    this->mData[0] = T(1);
    this->mDelta = 0;
    return;
  }
  float reach = std::ceil(sigma * precision);
  if (!(reach >= 0)) reach = 0;  // negative (or NaN) precision: the centre tap alone
  if (reach > static_cast<float>((INT_MAX - 1) / 2 - 1))
    throw std::invalid_argument("CSmooth: radius of sigma " + std::to_string(sigma) +
                                " times precision " + std::to_string(precision) +
                                " exceeds a 32-bit tap count");
  const int radius = static_cast<int>(reach);
  this->resize(2 * radius + 1);
  this->mDelta = radius;

  // g(i) = exp(i^2 / (sigma^2 * -2)) / (sigma * sqrt(2 pi)): sigma^2 in float, the rest in
  // double, 2 pi as the float pi added to itself.
  const double twoPi = static_cast<double>(NMath::Pi) + static_cast<double>(NMath::Pi);
  const double norm = static_cast<double>(sigma) * std::sqrt(twoPi);
  for (int i = 0; i <= radius; ++i) {
    const double g =
        std::exp(static_cast<double>(i) * i / (static_cast<double>(sigma2) * -2.0)) / norm;
    this->mData[radius + i] = this->mData[radius - i] = static_cast<T>(static_cast<float>(g));
  }

  // Normalise by the float sum of the absolute taps, through its float reciprocal.
  T sum = 0;
  for (int k = 0; k < this->mSize; ++k) sum += std::abs(this->mData[k]);
  const T scale = T(1) / sum;
  for (int k = 0; k < this->mSize; ++k) this->mData[k] *= scale;
}

template <class T>
CDerivative<T>::CDerivative(int size) {
  switch (size) {
    case 3:
      this->resize(3);
      this->mDelta = 1;
      this->mData[0] = T(-0.5);
      this->mData[1] = T(0);
      this->mData[2] = T(0.5);
      break;
    case 5:
      this->resize(5);
      this->mDelta = 2;
      this->mData[0] = T(1) / T(12);
      this->mData[1] = T(-8) / T(12);
      this->mData[2] = T(0);
      this->mData[3] = T(8) / T(12);
      this->mData[4] = T(-1) / T(12);
      break;
    default:
      throw std::invalid_argument("CDerivative: no derivative kernel of size " +
                                  std::to_string(size) + " (sizes 3 and 5 exist)");
  }
}

template class CFilter<float>;
template class CSmooth<float>;
template class CDerivative<float>;
