// The refinement driver: per warping step the data terms are linearised around the current
// flow, a few fixed-point iterations solve for the increment (robust weights and diffusivities
// re-evaluated each time, the conjugate-gradient solver of the method doing the solves), the
// increment is added and the weighted median cleans the field.
#include "refine/refine.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/runtime.h"
#include "gpu/OpticalFlowGPU_assembly.h"
#include "gpu/solvers.h"
#include "refine/refine_median.h"
#include "refine/refine_pyramid.h"
#include "refine/refine_system.h"
#include "refine/refine_terms.h"

namespace trl::refine {
namespace {

void checkInputs(const CTensor<float>& image1, const CTensor<float>& image2,
                 const CTensor<float>& flow, const CTensor<float>& reverse,
                 const RefineSettings& s) {
  const int width = image1.xSize(), height = image1.ySize();
  auto same = [&](const CTensor<float>& t, int depth) {
    return t.xSize() == width && t.ySize() == height && t.zSize() == depth;
  };
  if (width < 1 || height < 1 || image1.zSize() < 1 || !same(image2, image1.zSize()))
    throw std::invalid_argument("refineFlow: the images must be non-empty and of one size");
  if (!same(flow, 2) || (reverse.size() > 0 && !same(reverse, 2)))
    throw std::invalid_argument("refineFlow: the flows must be width x height x 2, " +
                                std::to_string(width) + " x " + std::to_string(height));
  if (s.levels < 1 || s.warps < 0 || s.fixedPointIterations < 1 || s.solverIterations < 1 ||
      s.medianRadius < 1 || s.medianRadius > 5)
    throw std::invalid_argument(
        "refineFlow: levels >= 1, warps >= 0, iterations >= 1 and a median radius of 1 to 5 are "
        "required");
}

constexpr int kMinLevelSide = 16;
constexpr int kSolverPlanes = 8;  // four two-plane scratch vectors of the solver
constexpr int kScratchPlanes = 5;

int medianWindow(const RefineSettings& s) {
  return (2 * s.medianRadius + 1) * (2 * s.medianRadius + 1);
}

}  // namespace

int refineLevels(int width, int height, const RefineSettings& s) {
  int levels = 1;
  for (; levels < s.levels && width >= 2 * kMinLevelSide && height >= 2 * kMinLevelSide; ++levels) {
    width = (width + 1) / 2;
    height = (height + 1) / 2;
  }
  return levels;
}

namespace {

long long planeBytes(int width, int height) {
  return static_cast<long long>(trl::device::pitchForWidth(size_t(width) * sizeof(float))) * height;
}

constexpr int kDevicePlanes = kMatrixPlanes + kRhsPlanes + 2 + kSolverPlanes;

}  // namespace

long long refineDeviceMemoryNeeded(int width, int height) {
  return kDevicePlanes * planeBytes(width, height);
}

long long refineMemoryNeeded(int width, int height, int channels, const RefineSettings& s) {
  const int hostPlanes = (4 * channels + 1)                  // the images
                         + 2 + 2 + 2                         // flow, increment, median output
                         + kTermPlanesPerChannel * channels  // linearised terms
                         + kScratchPlanes + 1                // scratch, diffusivity
                         + kMatrixPlanes + kRhsPlanes        // the system
                         + (s.weightedMedian ? medianWindow(s) : 1) + 1;  // median weights, trust
  return hostPlanes * planeBytes(width, height) + refineDeviceMemoryNeeded(width, height);
}

namespace {

// One level: `flow` refined in place; the trust comes from `checked` (the method's flow at this
// size) against `reverse`. Stop requests see steps firstStep + warp of allSteps.
bool refineLevel(const CTensor<float>& image1, const CTensor<float>& image2, CTensor<float>& flow,
                 const CTensor<float>& checked, const CTensor<float>& reverse,
                 const RefineSettings& s, const std::function<bool(int, int)>& stop, int firstStep,
                 int allSteps) {
  const int width = image1.xSize(), height = image1.ySize();
  const RefineImages images(image1, image2, s);
  const int pitch = images.pitch();

  PlaneSet current(2, width, height);    // u, v
  PlaneSet increment(2, width, height);  // du, dv: one two-plane vector for the solver
  PlaneSet filtered(2, width, height);
  PlaneSet terms(kTermPlanesPerChannel * images.channels, width, height);
  PlaneSet scratch(kScratchPlanes, width, height);
  PlaneSet diffusivity(1, width, height);
  PlaneSet matrix(kMatrixPlanes, width, height);
  PlaneSet rhs(kRhsPlanes, width, height);
  // The solve runs on the device: the system and the increment go there and the increment
  // comes back by copies.
  const DevicePlaneSet deviceMatrix(kMatrixPlanes, width, height);
  const DevicePlaneSet deviceRhs(kRhsPlanes, width, height);
  const DevicePlaneSet deviceIncrement(2, width, height);
  const DevicePlaneSet solver(kSolverPlanes, width, height);
  const CGtmp cg{.residual = solver.plane(0),
                 .precond = solver.plane(2),
                 .spare = nullptr,
                 .searchDir = solver.plane(4),
                 .product = solver.plane(6)};
  current.upload(flow);

  PlaneSet weights(s.weightedMedian ? medianWindow(s) : 1, width, height);
  PlaneSet trust(1, width, height);
  forwardBackwardTrust(checked, reverse, s.occludedWeight, trust.plane(0), pitch);
  if (s.weightedMedian) medianWeights(images, trust.plane(0), s, weights);

  float* u = current.plane(0);
  float* v = current.plane(1);
  float* du = increment.plane(0);
  float* dv = increment.plane(1);
  const size_t planeBytes = current.planeSize() * sizeof(float);
  const FlowState state{u, v, du, dv};
  for (int warp = 0; warp < s.warps; ++warp) {
    if (stop && stop(firstStep + warp, allSteps)) return false;
    lineariseData(images, u, v, s, terms, scratch);
    std::memset(du, 0, 2 * planeBytes);
    deviceIncrement.copyFrom(increment);
    for (int k = 0; k < s.fixedPointIterations; ++k) {
      smoothnessWeights(images, state, diffusivity.plane(0));
      assembleSystem(images, terms, state, diffusivity.plane(0), s, matrix.data(), rhs.data());
      deviceMatrix.copyFrom(matrix);
      deviceRhs.copyFrom(rhs);
      gPCG(deviceMatrix.data(), deviceRhs.data(), deviceIncrement.plane(0),
           deviceIncrement.plane(1), height, width, pitch, s.solverIterations, cg);
      deviceIncrement.copyTo(increment);
    }
    // u += du, v += dv (the padding of the rows stays 0 in all four planes).
    for (size_t i = 0; i < 2 * current.planeSize(); ++i) current.data()[i] += increment.data()[i];
    if (s.weightedMedian) {
      weightedMedian(u, v, filtered.plane(0), filtered.plane(1), weights, s.medianRadius, width,
                     height, pitch);
      std::memcpy(u, filtered.plane(0), 2 * planeBytes);  // u and v, one after the other
    }
  }
  current.download(flow);
  return true;
}

}  // namespace

bool refineFlow(const CTensor<float>& image1, const CTensor<float>& image2, CTensor<float>& flow,
                const CTensor<float>& reverse, const RefineSettings& s,
                const std::function<bool(int, int)>& stop) {
  checkInputs(image1, image2, flow, reverse, s);
  // Level 0 is the full size; each further level halves it while both sides stay at least
  // kMinLevelSide.
  std::vector<CTensor<float>> first{image1}, second{image2}, checked{flow}, back{reverse};
  const int wanted = refineLevels(image1.xSize(), image1.ySize(), s);
  while (int(first.size()) < wanted) {
    first.push_back(halveImage(first.back()));
    second.push_back(halveImage(second.back()));
    checked.push_back(halveFlow(checked.back()));
    back.push_back(back.back().size() > 0 ? halveFlow(back.back()) : CTensor<float>());
  }
  const int levels = int(first.size()), steps = levels * s.warps;
  CTensor<float> current = checked.back();
  for (int level = levels - 1; level >= 0; --level) {
    const size_t k = size_t(level);
    if (level < levels - 1) current = doubleFlow(current, first[k].xSize(), first[k].ySize());
    if (!refineLevel(first[k], second[k], current, checked[k], back[k], s, stop,
                     (levels - 1 - level) * s.warps, steps))
      return false;
  }
  flow = std::move(current);
  return true;
}

}  // namespace trl::refine
