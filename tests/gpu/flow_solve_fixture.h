// Test helpers for the fixed-point and coarse-to-fine suites: device copies of a synthetic
// scene, scratch records sized for one level, a whole solve with its output captured, and
// endpoint errors against the scene's reference flow.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "containers/CTensor.h"
#include "device/device.h"
#include "gpu/OpticalFlowGPU_coarsetofine.h"
#include "gpu/OpticalFlowGPU_fixedpoint.h"
#include "gpu_plane.h"
#include "scene/scene.h"

namespace trl::test {

// The solver's default weights.
inline constexpr float kAlpha = 30.0f, kBeta = 300.0f, kGamma = 5.0f, kEta = 0.95f;
inline constexpr int kOuter = 5, kInner = 10;

// A packed host plane stack (rows of width floats) in a pitched device stack.
inline std::unique_ptr<GpuPlane> devicePlanes(const float* packed, int width, int height,
                                              int planes) {
  auto p = std::make_unique<GpuPlane>(width, height, planes);
  p->upload(std::vector<float>(packed, packed + size_t(width) * height * planes));
  return p;
}

// The two images of a scene on the device (three planes each) and a match field.
struct DeviceScene {
  int width, height;
  std::unique_ptr<GpuPlane> image1, image2, matchU, matchV, matchWeight;

  explicit DeviceScene(const trl::tools::Scene& s)
      : width(s.image1.xSize()), height(s.image1.ySize()) {
    image1 = devicePlanes(s.image1.data(), width, height, 3);
    image2 = devicePlanes(s.image2.data(), width, height, 3);
    const std::vector<float> zeros(size_t(width) * height, 0.0f);
    matchU = devicePlanes(zeros.data(), width, height, 1);
    matchV = devicePlanes(zeros.data(), width, height, 1);
    matchWeight = devicePlanes(zeros.data(), width, height, 1);
  }
  int pitch() const { return image1->pitch(); }
};

// A solved flow on the host (packed planes) and what the solve printed.
struct SolvedFlow {
  std::vector<float> u, v;
  int pitch = 0;  // of the delivered planes
  std::string output;
};

// Runs the device solve with the defaults (eta, sigma and the call's hooks as given; without
// hooks, exactly gVariationalFlowTrell) and downloads the flow. With captureOutput false the
// solve's lines go to standard output (for solves running side by side).
inline SolvedFlow solveScene(DeviceScene& d, float eta = kEta, float sigma = 0.0f,
                             int outer = kOuter, int inner = kInner,
                             const trl::gpu::LevelHooks& hooks = {}, bool captureOutput = true) {
  float *u = nullptr, *v = nullptr;
  if (captureOutput) testing::internal::CaptureStdout();
  trl::gpu::variationalFlowOnDevice(d.image1->data(), d.image2->data(), &u, &v, d.matchU->data(),
                                    d.matchV->data(), d.matchWeight->data(), 1, d.height, d.width,
                                    d.pitch(), 3, sigma, kAlpha, kBeta, kGamma, eta, outer, inner,
                                    1, hooks);
  SolvedFlow f;
  if (captureOutput) f.output = testing::internal::GetCapturedStdout();
  f.pitch = d.pitch();
  f.u.resize(size_t(d.width) * d.height);
  f.v.resize(f.u.size());
  const size_t rowBytes = size_t(d.width) * sizeof(float);
  const size_t bytePitch = size_t(d.pitch()) * sizeof(float);
  using namespace trl::device;
  EXPECT_EQ(cudaMemcpy2D(f.u.data(), rowBytes, u, bytePitch, rowBytes, size_t(d.height),
                         cudaMemcpyDeviceToHost),
            cudaSuccess);
  EXPECT_EQ(cudaMemcpy2D(f.v.data(), rowBytes, v, bytePitch, rowBytes, size_t(d.height),
                         cudaMemcpyDeviceToHost),
            cudaSuccess);
  cudaFree(u);
  cudaFree(v);
  return f;
}

// Mean endpoint error over the pixels with a known reference vector for which `keep(x, y)`.
template <class Keep>
double endpointError(const std::vector<float>& u, const std::vector<float>& v,
                     const CTensor<float>& reference, Keep keep) {
  const int w = reference.xSize(), h = reference.ySize();
  double sum = 0.0;
  long n = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const float ru = reference(x, y, 0), rv = reference(x, y, 1);
      if (trl::tools::isUnknownFlow(ru, rv) || !keep(x, y)) continue;
      const size_t i = size_t(y) * w + x;
      sum += std::hypot(double(u[i]) - ru, double(v[i]) - rv);
      ++n;
    }
  return n ? sum / double(n) : NAN;
}

inline double endpointError(const std::vector<float>& u, const std::vector<float>& v,
                            const CTensor<float>& reference) {
  return endpointError(u, v, reference, [](int, int) { return true; });
}

// Number of occurrences of `needle` in `text`.
inline int countOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace trl::test

namespace trl::test {

// The fixed-point and solver scratch records for levels of up to P floats per plane.
class StepScratch {
 public:
  explicit StepScratch(size_t P) : P_(P) {
    fp.du = take(2 * P);
    fp.dataTensor = take(6 * P);
    fp.gradTensor = take(6 * P);
    for (float** b : {&fp.dataWeight, &fp.gradWeight, &fp.matchSum, &fp.matchRhsU, &fp.matchRhsV,
                      &fp.diffX, &fp.diffY})
      *b = take(P);
    fp.matrix = take(12 * P);
    fp.rhs = take(2 * P);
    for (float** b : {&cg.residual, &cg.precond, &cg.spare, &cg.searchDir, &cg.product})
      *b = take(2 * P);
  }
  ~StepScratch() {
    for (float* b : owned_) trl::device::cudaFree(b);
  }
  StepScratch(const StepScratch&) = delete;
  StepScratch& operator=(const StepScratch&) = delete;

  // Copies of n floats of a buffer, for comparisons.
  std::vector<float> read(const float* b, size_t n) const { return std::vector<float>(b, b + n); }
  size_t P() const { return P_; }

  FPtmp fp{};
  CGtmp cg{};

 private:
  float* take(size_t n) {
    void* p = nullptr;
    trl::device::cudaMalloc(&p, n * sizeof(float));
    owned_.push_back(static_cast<float*>(p));
    return owned_.back();
  }
  size_t P_;
  std::vector<float*> owned_;
};

}  // namespace trl::test
