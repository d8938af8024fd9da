// Test helper: a pitched device plane (or stack) with host-side upload, download and a check
// that the padding columns between width and pitch were left alone.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "device/device.h"

namespace trl::test {

class GpuPlane {
 public:
  // Padding (and, until set, the pixels) hold kPad so that stray writes show up.
  static constexpr float kPad = -12345.0f;

  GpuPlane(int width, int height, int planes = 1) : width_(width), rows_(height * planes) {
    size_t pitchBytes = 0;
    void* p = nullptr;
    trl::device::cudaMallocPitch(&p, &pitchBytes, size_t(width) * sizeof(float), size_t(rows_));
    data_ = static_cast<float*>(p);
    pitch_ = int(pitchBytes / sizeof(float));
    for (size_t i = 0; i < size_t(pitch_) * size_t(rows_); ++i) data_[i] = kPad;
  }
  ~GpuPlane() { trl::device::cudaFree(data_); }
  GpuPlane(const GpuPlane&) = delete;
  GpuPlane& operator=(const GpuPlane&) = delete;

  float* data() const { return data_; }
  int pitch() const { return pitch_; }
  int width() const { return width_; }
  int rows() const { return rows_; }
  float& at(int x, int row) { return data_[size_t(row) * size_t(pitch_) + size_t(x)]; }

  // Packed row-major values of the covered pixels.
  void upload(const std::vector<float>& packed) {
    for (int r = 0; r < rows_; ++r)
      for (int x = 0; x < width_; ++x) at(x, r) = packed[size_t(r) * width_ + x];
  }
  std::vector<float> download() {
    std::vector<float> packed(size_t(width_) * rows_);
    for (int r = 0; r < rows_; ++r)
      for (int x = 0; x < width_; ++x) packed[size_t(r) * width_ + x] = at(x, r);
    return packed;
  }
  void fillRandom(uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    upload(randomValues(size_t(width_) * rows_, seed, lo, hi));
  }
  bool paddingUntouched() {
    for (int r = 0; r < rows_; ++r)
      for (int x = width_; x < pitch_; ++x)
        if (!(at(x, r) == kPad)) return false;
    return true;
  }

  static std::vector<float> randomValues(size_t n, uint32_t seed, float lo, float hi) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng);
    return v;
  }

 private:
  float* data_ = nullptr;
  int width_, rows_, pitch_ = 0;
};

}  // namespace trl::test
