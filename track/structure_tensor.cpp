#include "track/structure_tensor.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "filters/recursiveSmoothLines.h"

namespace trl::track {
namespace {

// The recursive Gaussian along x then y on every plane, serially, with the
// lane filter that NFilter::recursiveSmoothX/Y are built on (the same values).
// Rows are filtered as the columns of the transposed plane, so that the
// filter runs on many lines side by side.
void smoothLanes(float* f, int n, int lines, std::ptrdiff_t stride,
                 const filters::RecursiveCoefficients& c, float* scratch) {
  for (int l0 = 0; l0 < lines; l0 += filters::kMaxLanes)
    filters::recursiveSmoothLanes(f + l0, n, stride, std::min(filters::kMaxLanes, lines - l0), c,
                                  scratch);
}

void smoothPlanes(CTensor<float>& t, float sigma) {
  const int w = t.xSize(), h = t.ySize();
  const filters::RecursiveCoefficients c = filters::recursiveCoefficients(sigma);
  std::vector<float> scratch(static_cast<std::size_t>(std::max(w, h)) * filters::kMaxLanes);
  std::vector<float> transposed(static_cast<std::size_t>(w) * h);
  for (int z = 0; z < t.zSize(); ++z) {
    float* plane = t.plane(z);
    if (w > 1) {
      // transposed[x * h + y] = plane[y * w + x]: row y becomes lane y.
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          transposed[static_cast<std::size_t>(x) * h + y] = plane[y * w + x];
      smoothLanes(transposed.data(), w, h, h, c, scratch.data());
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          plane[y * w + x] = transposed[static_cast<std::size_t>(x) * h + y];
    }
    if (h > 1) smoothLanes(plane, h, w, w, c, scratch.data());
  }
}

}  // namespace

CMatrix<float> smallerEigenvalue(const CTensor<float>& image) {
  const int w = image.xSize(), h = image.ySize(), channels = image.zSize();
  CMatrix<float> grey(w, h, 0.0f);
  for (int c = 0; c < channels; ++c) {
    const float* plane = image.plane(c);
    for (int i = 0; i < w * h; ++i) grey.data()[i] += plane[i];
  }
  if (channels > 1)
    for (int i = 0; i < w * h; ++i) grey.data()[i] /= static_cast<float>(channels);

  // The three products of the gradient, as planes of one tensor so that one
  // smoothing call covers them.
  CTensor<float> products(w, h, 3);
  for (int y = 0; y < h; ++y) {
    const int ya = std::max(y - 1, 0), yb = std::min(y + 1, h - 1);
    for (int x = 0; x < w; ++x) {
      const int xa = std::max(x - 1, 0), xb = std::min(x + 1, w - 1);
      const float gx = xb > xa ? (grey(xb, y) - grey(xa, y)) / static_cast<float>(xb - xa) : 0.0f;
      const float gy = yb > ya ? (grey(x, yb) - grey(x, ya)) / static_cast<float>(yb - ya) : 0.0f;
      products(x, y, 0) = gx * gx;
      products(x, y, 1) = gx * gy;
      products(x, y, 2) = gy * gy;
    }
  }
  smoothPlanes(products, kStructureScale);

  // lambda_min = (j11 + j22) / 2 - sqrt(((j11 - j22) / 2)^2 + j12^2), in double:
  // the difference cancels where both eigenvalues are large.
  CMatrix<float> result(w, h);
  const float *j11 = products.plane(0), *j12 = products.plane(1), *j22 = products.plane(2);
  for (int i = 0; i < w * h; ++i) {
    const double mean = 0.5 * (double{j11[i]} + j22[i]);
    const double half = 0.5 * (double{j11[i]} - j22[i]);
    const double root = std::sqrt(half * half + double{j12[i]} * j12[i]);
    result.data()[i] = static_cast<float>(std::max(0.0, mean - root));
  }
  return result;
}

double meanValue(const CMatrix<float>& map) {
  const int n = map.xSize() * map.ySize();
  if (n == 0) return 0.0;
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += map.data()[i];
  return sum / n;
}

}  // namespace trl::track
