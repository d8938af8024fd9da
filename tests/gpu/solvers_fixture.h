// Test helpers for the solver suites: random symmetric positive definite systems in the
// twelve-plane layout, their dense form with a direct solve, and device copies of a system and
// of the conjugate-gradient scratch.
#pragma once

#include <cmath>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "gpu/solvers.h"
#include "gpu_plane.h"

namespace trl::test {

// A system on packed host planes (rows of width floats).
struct HostSystem {
  int width = 0, height = 0;
  std::vector<float> matrix;  // 12 planes
  std::vector<float> rhs;     // 2 planes

  HostSystem(int w, int h)
      : width(w), height(h), matrix(12 * size_t(w) * h, 0.0f), rhs(2 * size_t(w) * h, 0.0f) {}
  size_t pixels() const { return size_t(width) * size_t(height); }
  float& m(int plane, int x, int y) { return matrix[plane * pixels() + size_t(y) * width + x]; }
  float& b(int plane, int x, int y) { return rhs[plane * pixels() + size_t(y) * width + x]; }
};

// Diagonally dominant blocks plus a five-point smoothness stencil with random link weights
// (each link's weight shared by both its pixels), so the operator is symmetric positive
// definite. Neighbour planes are written in both twins; border links are 0. `links` = false
// leaves the pixels uncoupled.
inline HostSystem randomSystem(int w, int h, uint32_t seed, bool links = true,
                               float rhsScale = 1.0f) {
  HostSystem s(w, h);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> right(s.pixels(), 0.0f), down(s.pixels(), 0.0f);
  if (links)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        if (x + 1 < w) right[size_t(y) * w + x] = 0.2f + unit(rng);
        if (y + 1 < h) down[size_t(y) * w + x] = 0.2f + unit(rng);
      }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const size_t i = size_t(y) * w + x;
      const float up = y > 0 ? down[i - w] : 0.0f;
      const float left = x > 0 ? right[i - 1] : 0.0f;
      const float sum = up + left + right[i] + down[i];
      const float d0 = 0.5f + 2.0f * unit(rng), d1 = 0.5f + 2.0f * unit(rng);
      const float c = (unit(rng) - 0.5f) * std::sqrt(d0 * d1);
      s.m(0, x, y) = d0 + sum;
      s.m(1, x, y) = c;
      s.m(2, x, y) = c;
      s.m(3, x, y) = d1 + sum;
      const float k[4] = {-up, -left, -right[i], -down[i]};
      for (int n = 0; n < 4; ++n) s.m(4 + 2 * n, x, y) = s.m(5 + 2 * n, x, y) = k[n];
      s.b(0, x, y) = rhsScale * (unit(rng) - 0.5f);
      s.b(1, x, y) = rhsScale * (unit(rng) - 0.5f);
    }
  return s;
}

// The operator in double: unknown du(i) at row i, dv(i) at row n + i (i = y * width + x).
inline std::vector<double> denseOperator(HostSystem& s) {
  const int n = int(s.pixels());
  std::vector<double> a(size_t(4) * n * n, 0.0);
  auto at = [&](int r, int c) -> double& { return a[size_t(r) * 2 * n + c]; };
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x) {
      const int i = y * s.width + x;
      at(i, i) = s.m(0, x, y);
      at(i, n + i) = s.m(1, x, y);
      at(n + i, i) = s.m(2, x, y);
      at(n + i, n + i) = s.m(3, x, y);
      const std::pair<int, int> offsets[4] = {{0, -1}, {-1, 0}, {1, 0}, {0, 1}};
      for (int k = 0; k < 4; ++k) {
        const int nx = x + offsets[k].first, ny = y + offsets[k].second;
        if (nx < 0 || ny < 0 || nx >= s.width || ny >= s.height) continue;
        const int j = ny * s.width + nx;
        at(i, j) = s.m(4 + 2 * k, x, y);
        at(n + i, n + j) = s.m(4 + 2 * k, x, y);
      }
    }
  return a;
}

// Solves a x = b by Gaussian elimination with partial pivoting.
inline std::vector<double> solveDense(std::vector<double> a, std::vector<double> b) {
  const size_t n = b.size();
  for (size_t c = 0; c < n; ++c) {
    size_t pivot = c;
    for (size_t r = c + 1; r < n; ++r)
      if (std::fabs(a[r * n + c]) > std::fabs(a[pivot * n + c])) pivot = r;
    for (size_t k = 0; k < n; ++k) std::swap(a[c * n + k], a[pivot * n + k]);
    std::swap(b[c], b[pivot]);
    for (size_t r = c + 1; r < n; ++r) {
      const double f = a[r * n + c] / a[c * n + c];
      for (size_t k = c; k < n; ++k) a[r * n + k] -= f * a[c * n + k];
      b[r] -= f * b[c];
    }
  }
  std::vector<double> x(n);
  for (size_t r = n; r-- > 0;) {
    double t = b[r];
    for (size_t k = r + 1; k < n; ++k) t -= a[r * n + k] * x[k];
    x[r] = t / a[r * n + r];
  }
  return x;
}

// The system in pitched device stacks of one pitch.
struct DeviceSystem {
  GpuPlane matrix, rhs;
  explicit DeviceSystem(HostSystem& s) : matrix(s.width, s.height, 12), rhs(s.width, s.height, 2) {
    matrix.upload(s.matrix);
    rhs.upload(s.rhs);
  }
  int pitch() const { return matrix.pitch(); }
};

// The five scratch buffers of gPCG, two planes each.
struct DeviceCG {
  GpuPlane residual, precond, spare, searchDir, product;
  DeviceCG(int w, int h)
      : residual(w, h, 2), precond(w, h, 2), spare(w, h, 2), searchDir(w, h, 2), product(w, h, 2) {}
  CGtmp tmp() {
    return CGtmp{residual.data(), precond.data(), spare.data(), searchDir.data(), product.data()};
  }
};

// Bitwise equality of two float arrays; names the first differing index.
inline ::testing::AssertionResult sameBits(const float* a, const float* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (std::memcmp(a + i, b + i, sizeof(float)) != 0)
      return ::testing::AssertionFailure() << "index " << i << ": " << a[i] << " vs " << b[i];
  return ::testing::AssertionSuccess();
}

}  // namespace trl::test
