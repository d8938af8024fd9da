// Element-wise kernels on pitched planes: one thread per pixel, no shared memory.
#include <cmath>

#include "gpu/OpticalFlowGPU_conventions.h"

using namespace trell::device;

namespace {

TRELL_HD inline bool inside(int x, int y, int height, int width) {
  return x < width && y < height;
}

}  // namespace

void Add_kernel(float* a, float* b, int height, int width, int pitch) {
  launchPixels([=](int x, int y) {
    if (!inside(x, y, height, width)) return;
    const int i = y * pitch + x;
    a[i] = a[i] + b[i];
  });
}

void Diff_kernel(float* out, float* a, float* b, int height, int width, int pitch) {
  launchPixels([=](int x, int y) {
    if (!inside(x, y, height, width)) return;
    const int i = y * pitch + x;
    out[i] = a[i] - b[i];
  });
}

void Mult_kernel(float* out, float* a, float* b, int height, int width, int pitch) {
  launchPixels([=](int x, int y) {
    if (!inside(x, y, height, width)) return;
    const int i = y * pitch + x;
    out[i] = a[i] * b[i];
  });
}

void Scale_kernel(float* a, int height, int width, int pitch, float factor) {
  launchPixels([=](int x, int y) {
    if (!inside(x, y, height, width)) return;
    const int i = y * pitch + x;
    a[i] = a[i] * factor;
  });
}

void setValue_kernel(float* a, int height, int width, int pitch, float value) {
  launchPixels([=](int x, int y) {
    if (!inside(x, y, height, width)) return;
    a[y * pitch + x] = value;
  });
}

void Bound_kernel(float* a, float lower, float upper, int height, int width, int pitch) {
  launchPixels([=](int x, int y) {
    if (!inside(x, y, height, width)) return;
    const int i = y * pitch + x;
    float v = a[i];
    if (v < lower) v = lower;
    if (v > upper) v = upper;
    a[i] = v;
  });
}

void Psi_kernel(float* a, int height, int width, int pitch) {
  launchPixels([=](int x, int y) {
    if (!inside(x, y, height, width)) return;
    const int i = y * pitch + x;
    a[i] = float(std::sqrt(double(a[i]) + 1e-6));
  });
}

void normalize_kernel(float* a, int height, int width, int pitch) {
  launchPixels([=](int x, int y) {
    if (!inside(x, y, height, width)) return;
    const int i = y * pitch + x;
    a[i] = float(1.0 / std::sqrt(double(a[i]) + 1e-6));
  });
}
