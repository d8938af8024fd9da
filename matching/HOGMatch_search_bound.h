// A lower bound of the descriptor distance for the CPU search: the distance between the
// descriptors' bin-group sums (each cell's 15 bins summed in three groups of five), with a
// threshold above which the bound proves that the exact distance, as the plain order of
// fused multiply-adds rounds it, exceeds a given bound. It lets the search drop a candidate
// after 3 to 27 terms of a coarser descriptor instead of summing its 135 terms.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "device/parallel.h"
#include "matching/HOGMatch_search.h"

namespace trl::matching {

inline constexpr int kBinGroups = 3;
inline constexpr int kGroupBins = kDescriptorBins / kBinGroups;
static_assert(kGroupBins * kBinGroups == kDescriptorBins);
inline constexpr int kBoundTerms = kBinGroups * kDescriptorCells;

// Sum of bins 5q .. 5q + 4 of one pixel (bin b at bins[b * plane]), in float, in bin order.
inline float binGroupSum(const float* bins, std::ptrdiff_t plane, int q) {
  float sum = 0.0f;
  for (int b = q * kGroupBins; b < (q + 1) * kGroupBins; ++b) sum += bins[b * plane];
  return sum;
}

// Whether a descriptor value keeps the bound's error analysis: finite and not negative.
inline bool boundable(float v) {
  return v >= 0.0f && v <= std::numeric_limits<float>::max();
}

// Why the bound holds. With a, b the two descriptors' values, A, B their group sums in
// float and S_A, S_B the exact ones, u = 2^-24, and every value finite and non-negative:
//  - a float sum of five such values is within 4.01 u S of its exact sum S, and
//    x = fl(A - B) has |x| <= (A + B)(1 + u), so |S_A - S_B| >= |x| - e with
//    e = 5.02 u (A + B), and (S_A - S_B)^2 >= x^2 - 2 e |x| >= x^2 - 10.05 u (A + B)^2;
//  - by Cauchy-Schwarz each group's five squared differences sum to at least
//    (S_A - S_B)^2 / 5, so the exact distance D >= (sum of x^2 - 271.4 u M^2) / 5 over the
//    27 groups, M the largest group sum of either descriptor plus that of the other;
//  - the fused chain of 27 terms gives acc <= (1 + 27 u) sum of x^2, and the plain chain of
//    135 terms gives D_fl >= (1 - 137.1 u) D.
// So acc > (5 bound / (1 - 137.1 u) + 271.4 u M^2) / (1 - 27 u) proves D_fl > bound. The
// threshold below takes each factor with a wide margin and rounds up to float.
inline float boundThreshold(float bound, double largestSums) {
  const double t =
      (5.0 * double(bound) * (1.0 + 1e-5) + 4e-5 * largestSums * largestSums) * (1.0 + 1e-5);
  if (!(t < double(std::numeric_limits<float>::max())))
    return std::numeric_limits<float>::infinity();
  const float f = float(t);
  return double(f) >= t ? f : std::nextafter(f, std::numeric_limits<float>::infinity());
}

// The three bin-group sum planes of a descriptor field (with the field's pitch and plane
// stride, so that a candidate's cells sit at the same offsets), their largest value, and
// whether the bound applies to the field at all: every bin finite and non-negative, every
// sum finite.
class BinGroupPlanes {
 public:
  BinGroupPlanes(const float* hog, int height, int width, int pitch)
      : plane_(std::ptrdiff_t(pitch) * height), sums_(size_t(kBinGroups) * size_t(plane_)) {
    constexpr int kRowsPerChunk = 16;
    const int chunks = (height + kRowsPerChunk - 1) / kRowsPerChunk;
    std::vector<float> largest(size_t(chunks), 0.0f);
    std::vector<char> usable(size_t(chunks), 1);
    constexpr float kLargest = std::numeric_limits<float>::max();
    trl::device::parallelFor(chunks, 1, [&](long chunk) {
      std::int32_t largestBits = 0;
      int bad = 0;
      const int y1 = std::min(height, int(chunk + 1) * kRowsPerChunk);
      for (int y = int(chunk) * kRowsPerChunk; y < y1; ++y) {
        const std::ptrdiff_t row = std::ptrdiff_t(y) * pitch;
        // Written bin by bin along the row, so that the loops vectorise; each sum is still
        // formed in bin order, as binGroupSum forms it.
        for (int q = 0; q < kBinGroups; ++q) {
          float* __restrict out = sums_.data() + q * plane_ + row;
          for (int x = 0; x < width; ++x) out[x] = 0.0f;
          for (int b = q * kGroupBins; b < (q + 1) * kGroupBins; ++b) {
            const float* __restrict in = hog + b * plane_ + row;
            for (int x = 0; x < width; ++x) {
              bad |= int(in[x] < 0.0f);
              out[x] += in[x];
            }
          }
          // A bin that is NaN or infinite makes its sum NaN or infinite. The largest of
          // non-negative floats is that of their bit patterns as integers.
          for (int x = 0; x < width; ++x) {
            bad |= int(!(out[x] <= kLargest));
            largestBits = std::max(largestBits, std::bit_cast<std::int32_t>(out[x]));
          }
        }
      }
      largest[size_t(chunk)] = std::bit_cast<float>(largestBits);
      usable[size_t(chunk)] = bad == 0;
    });
    for (int c = 0; c < chunks; ++c) {
      largest_ = std::max(largest_, largest[size_t(c)]);
      usable_ = usable_ && usable[size_t(c)] != 0;
    }
  }

  bool usable() const { return usable_; }
  float largest() const { return largest_; }
  // The sums at pixel index c of group q are at data()[q * planeStride() + c].
  const float* data() const { return sums_.data(); }
  std::ptrdiff_t planeStride() const { return plane_; }

 private:
  std::ptrdiff_t plane_;
  std::vector<float> sums_;
  float largest_ = 0.0f;
  bool usable_ = true;
};

}  // namespace trl::matching
