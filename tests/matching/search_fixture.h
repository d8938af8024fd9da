// Test helpers for the descriptor search: the device planes of one matching problem (images,
// descriptor fields, energies, confidence), per-point device arrays, and a runner for one
// search pass through the kernel or either of its executions.
#pragma once

#include <cstring>
#include <vector>

#include "containers/CTensor.h"
#include "device/device.h"
#include "gpu/OpticalFlowGPU_conventions.h"
#include "matching/HOGMatch.h"
#include "tests/gpu/gpu_plane.h"

namespace trl::test {

// n elements of device memory, filled with `fill`.
template <class T>
class DeviceArray {
 public:
  DeviceArray(int n, T fill) : n_(n) {
    void* p = nullptr;
    trl::device::cudaMalloc(&p, size_t(n) * sizeof(T));
    data_ = static_cast<T*>(p);
    for (int i = 0; i < n; ++i) data_[i] = fill;
  }
  explicit DeviceArray(const std::vector<T>& values) : DeviceArray(int(values.size()), T()) {
    for (int i = 0; i < n_; ++i) data_[i] = values[size_t(i)];
  }
  ~DeviceArray() { trl::device::cudaFree(data_); }
  DeviceArray(DeviceArray&& o) noexcept : data_(o.data_), n_(o.n_) { o.data_ = nullptr; }
  DeviceArray(const DeviceArray&) = delete;
  DeviceArray& operator=(const DeviceArray&) = delete;
  T* data() const { return data_; }
  T& operator[](int i) const { return data_[i]; }
  std::vector<T> values() const { return std::vector<T>(data_, data_ + n_); }

 private:
  T* data_ = nullptr;
  int n_;
};

// The planes of one matching problem, all with one pitch.
struct SearchPlanes {
  int width, height;
  GpuPlane img1, img2, hog1, hog2, conf, energy1, energy2;

  SearchPlanes(int w, int h)
      : width(w),
        height(h),
        img1(w, h, 3),
        img2(w, h, 3),
        hog1(w, h, trl::matching::kDescriptorBins),
        hog2(w, h, trl::matching::kDescriptorBins),
        conf(w, h),
        energy1(w, h),
        energy2(w, h) {}

  int pitch() const { return img1.pitch(); }
  float& image(GpuPlane& img, int x, int y, int c) { return img.at(x, c * height + y); }
  float& bin(GpuPlane& hog, int x, int y, int b) { return hog.at(x, b * height + y); }

  void uploadImages(const CTensor<float>& first, const CTensor<float>& second) {
    for (int c = 0; c < 3; ++c)
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
          image(img1, x, y, c) = first(x, y, c);
          image(img2, x, y, c) = second(x, y, c);
        }
  }

  // Descriptor fields and energies of both images, confidence of the first.
  void computeMeasures() {
    gComputeHOG(img1.data(), hog1.data(), 3, trl::matching::kDescriptorBins, height, width,
                pitch());
    gComputeHOG(img2.data(), hog2.data(), 3, trl::matching::kDescriptorBins, height, width,
                pitch());
    computeEnergies();
    gComputeConfidence(img1.data(), conf.data(), height, width, pitch(), 3);
  }
  void computeEnergies() {
    trl::device::cudaConfigureCall(pixelGrid(width, height), pixelBlock());
    computeEnergy_kernel(hog1.data(), energy1.data(), height, width, pitch(),
                         trl::matching::kDescriptorBins);
    trl::device::cudaConfigureCall(pixelGrid(width, height), pixelBlock());
    computeEnergy_kernel(hog2.data(), energy2.data(), height, width, pitch(),
                         trl::matching::kDescriptorBins);
  }
  void fillConfidence(float value) {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) conf.at(x, y) = value;
  }
};

// Outputs of one pass over n points; entries start at values no pass writes.
struct PassResults {
  static constexpr int kUnwrittenIndex = -7;
  static constexpr float kUnwrittenDistance = -7.0f;
  DeviceArray<int> x, y;
  DeviceArray<float> best, second;
  explicit PassResults(int n)
      : x(n, kUnwrittenIndex),
        y(n, kUnwrittenIndex),
        best(n, kUnwrittenDistance),
        second(n, kUnwrittenDistance) {}

  bool sameBits(const PassResults& o, int n) const {
    return std::memcmp(x.data(), o.x.data(), sizeof(int) * size_t(n)) == 0 &&
           std::memcmp(y.data(), o.y.data(), sizeof(int) * size_t(n)) == 0 &&
           std::memcmp(best.data(), o.best.data(), sizeof(float) * size_t(n)) == 0 &&
           std::memcmp(second.data(), o.second.data(), sizeof(float) * size_t(n)) == 0;
  }
};

enum class SearchPath { kernel, plain, fast, kernelNew };

// The window of a pass: the kernels' +-80 around each point, or another radius, border and
// per-point centres (the plain and fast paths only).
struct SearchShape {
  int radius = trl::matching::kSearchRadius;
  const int* centreX = nullptr;
  const int* centreY = nullptr;
  int border = trl::matching::kSearchBorder;
};

// One pass from the points (px, py) of image 1 into image 2 (backward: from image 2 into
// image 1, as the driver runs it).
inline void runSearch(SearchPlanes& s, SearchPath path, bool backward, int useConf, float meanConf,
                      DeviceArray<int>& px, DeviceArray<int>& py, int n, PassResults& out,
                      const SearchShape& shape = {}) {
  GpuPlane& imgA = backward ? s.img2 : s.img1;
  GpuPlane& imgB = backward ? s.img1 : s.img2;
  GpuPlane& hogA = backward ? s.hog2 : s.hog1;
  GpuPlane& hogB = backward ? s.hog1 : s.hog2;
  GpuPlane& eA = backward ? s.energy2 : s.energy1;
  GpuPlane& eB = backward ? s.energy1 : s.energy2;
  trl::matching::SearchArgs args{
      imgA.data(),       imgB.data(), hogA.data(), hogB.data(),  s.conf.data(), useConf,
      eA.data(),         eB.data(),   meanConf,    out.x.data(), out.y.data(),  out.best.data(),
      out.second.data(), px.data(),   py.data(),   s.height,     s.width,       s.pitch()};
  args.radius = shape.radius;
  args.centreX = shape.centreX;
  args.centreY = shape.centreY;
  args.border = shape.border;
  using trl::device::dim3;
  switch (path) {
    case SearchPath::plain:
      trl::matching::hogMatchPlain(args, n);
      break;
    case SearchPath::fast:
      trl::matching::hogMatchFast(args, n);
      break;
    case SearchPath::kernel:
    case SearchPath::kernelNew:
      trl::device::cudaConfigureCall(dim3(unsigned(n)), dim3(256), 1024);
      (path == SearchPath::kernel ? HOGMatch_kernel : HOGMatch_kernel_new)(
          imgA.data(), imgB.data(), hogA.data(), hogB.data(), s.conf.data(), useConf, eA.data(),
          eB.data(), meanConf, out.x.data(), out.y.data(), out.best.data(), out.second.data(),
          px.data(), py.data(), s.height, s.width, s.pitch());
      break;
  }
}

}  // namespace trl::test
