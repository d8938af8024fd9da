// Resampling of CMatrix<float> and CTensor<float> in place: area-averaging
// reduction, weighted bilinear splatting and bilinear resizing with pixel
// centres aligned. A tensor goes through the plane operation channel by channel.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "containers/CMatrix.h"
#include "containers/CTensor.h"

namespace {

std::string sizeText(int x, int y) {
  return std::to_string(x) + "x" + std::to_string(y);
}

// Area reduction is defined for 0 < w <= W and 0 < h <= H only.
void checkAreaReduction(int oldX, int oldY, int newX, int newY) {
  if (newX <= 0 || newY <= 0 || newX > oldX || newY > oldY)
    throw std::invalid_argument("area reduction from " + sizeText(oldX, oldY) + " to " +
                                sizeText(newX, newY) + " needs a positive size no larger");
}

void checkPositiveTarget(const char* what, int oldX, int oldY, int newX, int newY) {
  if (newX <= 0 || newY <= 0)
    throw std::invalid_argument(std::string(what) + " from " + sizeText(oldX, oldY) + " to " +
                                sizeText(newX, newY) + " needs a positive size");
}

// One step of the area walk along a line: target[target] += source[source] * weight.
struct Share {
  int source;
  int target;
  float weight;
};

// The walk that integrates a line of `oldSize` samples over `newSize` intervals
// of length f = oldSize / newSize. r is the share the current target still
// needs, c the part of the current source sample not yet handed out. It
// depends only on the two sizes, so it is built once per pass.
std::vector<Share> areaShares(int oldSize, int newSize) {
  std::vector<Share> shares;
  const float f = static_cast<float>(oldSize) / static_cast<float>(newSize);
  float r = f;
  float c = 1.0f;
  int s = 0;
  int t = 0;
  while (t < newSize && s < oldSize) {
    if (r > 1.0f) {
      shares.push_back({s, t, c});
      r = r - c;
      c = 1.0f;
      ++s;
      if (r <= 0.0f) {
        r = f;
        c = 1.0f;
        ++t;
      }
    } else {
      // The rest c of the same sample goes to the next target.
      shares.push_back({s, t, r});
      c = 1.0f - r;
      r = f;
      ++t;
    }
  }
  return shares;
}

// src is W x H, dst receives w x h (0 < w <= W, 0 < h <= H).
void areaReducePlane(const float* src, int W, int H, float* dst, int w, int h) {
  // Pass along x into a w x H buffer (skipped when the width stays).
  std::vector<float> rows;
  const float* xPassed = src;
  if (w != W) {
    rows.assign(static_cast<size_t>(w) * H, 0.0f);
    const std::vector<Share> shares = areaShares(W, w);
    for (int y = 0; y < H; ++y) {
      const float* in = src + static_cast<size_t>(y) * W;
      float* out = rows.data() + static_cast<size_t>(y) * w;
      for (const Share& sh : shares) out[sh.target] += in[sh.source] * sh.weight;
    }
    xPassed = rows.data();
  }
  // Pass along y, a whole row at a time; each element sees its shares in walk order.
  if (h != H) {
    std::fill_n(dst, static_cast<size_t>(w) * h, 0.0f);
    for (const Share& sh : areaShares(H, h)) {
      const float* in = xPassed + static_cast<size_t>(sh.source) * w;
      float* out = dst + static_cast<size_t>(sh.target) * w;
      for (int x = 0; x < w; ++x) out[x] += in[x] * sh.weight;
    }
  } else {
    std::copy_n(xPassed, static_cast<size_t>(w) * h, dst);
  }
  // Sums to means.
  const float factor = static_cast<float>(w * h) / static_cast<float>(W * H);
  for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) dst[i] *= factor;
}

// Integer cell and fraction of a splat position p >= 0 on a grid of n cells.
// A product that rounds up onto n (only possible for huge extents) lands on
// the last cell with fraction 0 instead of outside the grid.
void splitPosition(float p, int n, int& cell, float& frac) {
  cell = static_cast<int>(p);
  frac = p - static_cast<float>(cell);
  if (cell >= n) {
    cell = n - 1;
    frac = 0.0f;
  }
}

// src is W x H; weights(x, y) is wts[y * wStride + x]. Each sample with a
// positive weight g is splatted bilinearly at (x * w / W, y * h / H) into a
// value sum (src * g) and a weight sum (g); dst = value sum / weight sum where
// any weight arrived, 0 elsewhere.
void weightedReducePlane(const float* src, int W, int H, const float* wts, int wStride, float* dst,
                         int w, int h) {
  const float sx = static_cast<float>(w) / static_cast<float>(W);
  const float sy = static_cast<float>(h) / static_cast<float>(H);
  const size_t count = static_cast<size_t>(w) * h;
  std::vector<float> valueSum(count, 0.0f);
  std::vector<float> weightSum(count, 0.0f);
  auto splat = [&](int i, int j, float factor, float q, float g) {
    const size_t k = static_cast<size_t>(j) * w + i;
    valueSum[k] += factor * q;
    weightSum[k] += factor * g;
  };
  for (int y = 0; y < H; ++y) {
    int j;
    float b;
    splitPosition(static_cast<float>(y) * sy, h, j, b);
    for (int x = 0; x < W; ++x) {
      const float g = wts[static_cast<size_t>(y) * wStride + x];
      if (!(g > 0.0f)) continue;
      const float q = src[static_cast<size_t>(y) * W + x] * g;
      int i;
      float a;
      splitPosition(static_cast<float>(x) * sx, w, i, a);
      splat(i, j, (1.0f - a) * (1.0f - b), q, g);
      if (i + 1 < w) splat(i + 1, j, a * (1.0f - b), q, g);
      if (j + 1 < h) splat(i, j + 1, (1.0f - a) * b, q, g);
      if (i + 1 < w && j + 1 < h) splat(i + 1, j + 1, a * b, q, g);
    }
  }
  for (size_t k = 0; k < count; ++k)
    dst[k] = weightSum[k] > 0.0f ? valueSum[k] / weightSum[k] : 0.0f;
}

// Source index pair and fraction for one target coordinate.
struct Tap {
  int i0;
  int i1;
  double frac;
};

// Target centre t + 0.5 mapped onto the source grid (scale = old / new);
// positions left of the first source centre take the first sample, and the
// upper neighbour is limited to the last sample.
std::vector<Tap> bilinearTaps(int oldSize, int newSize) {
  const float scale = static_cast<float>(oldSize) / static_cast<float>(newSize);
  std::vector<Tap> taps(newSize);
  for (int t = 0; t < newSize; ++t) {
    const float p = static_cast<float>((t + 0.5) * static_cast<double>(scale) - 0.5);
    Tap tap{0, 1, 0.0};
    if (p >= 0.0f) {
      tap.i0 = static_cast<int>(p);
      tap.i1 = tap.i0 + 1;
      tap.frac = p - static_cast<float>(tap.i0);
    }
    tap.i0 = std::min(tap.i0, oldSize - 1);
    tap.i1 = std::min(tap.i1, oldSize - 1);
    taps[t] = tap;
  }
  return taps;
}

// src is W x H, dst w x h; the weighted sum is formed in double.
void bilinearPlane(const float* src, int W, int H, float* dst, int w, int h) {
  const std::vector<Tap> xTaps = bilinearTaps(W, w);
  const std::vector<Tap> yTaps = bilinearTaps(H, h);
  for (int y = 0; y < h; ++y) {
    const Tap& ty = yTaps[y];
    const float* row0 = src + static_cast<size_t>(ty.i0) * W;
    const float* row1 = src + static_cast<size_t>(ty.i1) * W;
    const double b = ty.frac;
    float* out = dst + static_cast<size_t>(y) * w;
    for (int x = 0; x < w; ++x) {
      const Tap& tx = xTaps[x];
      const double a = tx.frac;
      const double top =
          static_cast<double>(row0[tx.i0]) * (1.0 - a) + static_cast<double>(row0[tx.i1]) * a;
      const double bottom =
          static_cast<double>(row1[tx.i0]) * (1.0 - a) + static_cast<double>(row1[tx.i1]) * a;
      out[x] = static_cast<float>(top * (1.0 - b) + bottom * b);
    }
  }
}

}  // namespace

template <>
void CMatrix<float>::downsample(int newXSize, int newYSize) {
  checkAreaReduction(mXSize, mYSize, newXSize, newYSize);
  CMatrix<float> result(newXSize, newYSize);
  areaReducePlane(mData, mXSize, mYSize, result.mData, newXSize, newYSize);
  std::swap(mData, result.mData);
  mXSize = newXSize;
  mYSize = newYSize;
}

template <>
void CMatrix<float>::downsample(int newXSize, int newYSize, CMatrix<float>& weights) {
  checkPositiveTarget("weighted reduction", mXSize, mYSize, newXSize, newYSize);
  if (weights.xSize() < mXSize || weights.ySize() < mYSize)
    throw std::invalid_argument("weights of " + sizeText(weights.xSize(), weights.ySize()) +
                                " do not cover a matrix of " + sizeText(mXSize, mYSize));
  CMatrix<float> result(newXSize, newYSize);
  weightedReducePlane(mData, mXSize, mYSize, weights.data(), weights.xSize(), result.mData,
                      newXSize, newYSize);
  std::swap(mData, result.mData);
  mXSize = newXSize;
  mYSize = newYSize;
}

template <>
void CMatrix<float>::upsampleBilinear(int newXSize, int newYSize) {
  checkPositiveTarget("bilinear resizing", mXSize, mYSize, newXSize, newYSize);
  if (size() == 0) throw std::invalid_argument("bilinear resizing of an empty matrix");
  CMatrix<float> result(newXSize, newYSize);
  bilinearPlane(mData, mXSize, mYSize, result.mData, newXSize, newYSize);
  std::swap(mData, result.mData);
  mXSize = newXSize;
  mYSize = newYSize;
}

template <>
void CTensor<float>::downsample(int newXSize, int newYSize) {
  checkAreaReduction(mXSize, mYSize, newXSize, newYSize);
  CTensor<float> result(newXSize, newYSize, mZSize);
  for (int z = 0; z < mZSize; ++z)
    areaReducePlane(plane(z), mXSize, mYSize, result.plane(z), newXSize, newYSize);
  std::swap(mData, result.mData);
  mXSize = newXSize;
  mYSize = newYSize;
}

template <>
void CTensor<float>::downsample(int newXSize, int newYSize, CTensor<float>& weights) {
  // Same arguments as the channel copy of a weight plane into a matrix of this size.
  if (weights.xSize() != mXSize || weights.ySize() != mYSize)
    throw ETensorIncompatibleSize(mXSize, mYSize, weights.xSize(), weights.ySize());
  if (weights.zSize() < mZSize)
    throw std::invalid_argument("weights of " + std::to_string(weights.zSize()) +
                                " channels for a tensor of " + std::to_string(mZSize));
  checkPositiveTarget("weighted reduction", mXSize, mYSize, newXSize, newYSize);
  CTensor<float> result(newXSize, newYSize, mZSize);
  for (int z = 0; z < mZSize; ++z)
    weightedReducePlane(plane(z), mXSize, mYSize, weights.plane(z), mXSize, result.plane(z),
                        newXSize, newYSize);
  std::swap(mData, result.mData);
  mXSize = newXSize;
  mYSize = newYSize;
}

template <>
void CTensor<float>::upsampleBilinear(int newXSize, int newYSize) {
  checkPositiveTarget("bilinear resizing", mXSize, mYSize, newXSize, newYSize);
  if (planeSize() == 0) throw std::invalid_argument("bilinear resizing of an empty tensor");
  CTensor<float> result(newXSize, newYSize, mZSize);
  for (int z = 0; z < mZSize; ++z)
    bilinearPlane(plane(z), mXSize, mYSize, result.plane(z), newXSize, newYSize);
  std::swap(mData, result.mData);
  mXSize = newXSize;
  mYSize = newYSize;
}
