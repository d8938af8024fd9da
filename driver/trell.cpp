// The two-direction entry and the device flow driver of one direction.
#include "driver/trell.h"

#include <cstdio>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>

#include "device/parallel.h"
#include "driver/trell_radius.h"
#include "driver/trell_validate.h"
#include "filters/NFilter.h"
#include "gpu/OpticalFlowGPU_coarsetofine.h"
#include "gpu/OpticalFlowGPU_conventions.h"
#include "matching/HOGMatch_driver.h"
#include "matching/HOGMatch_search.h"
#include "matching/HOGMatch_wide.h"

using namespace trl::device;

namespace {

void freeAll(std::initializer_list<float*> buffers) {
  for (float* p : buffers) CUDA_SAFE_CALL(cudaFree(p));
}

}  // namespace

void runFlowGPU(CTensor<float>& image1, CTensor<float>& image2, CTensor<float>& flow, float sigma,
                float alpha, float beta, float gamma, float eta, int outerIterations,
                int innerIterations) {
  trl::runFlowGPUWithRadius(image1, image2, flow, sigma, alpha, beta, gamma, eta, outerIterations,
                            innerIterations, trl::matching::kSearchRadius);
}

void trl::runFlowGPUWithRadius(CTensor<float>& image1, CTensor<float>& image2, CTensor<float>& flow,
                               float sigma, float alpha, float beta, float gamma, float eta,
                               int outerIterations, int innerIterations, int searchRadius) {
  trl::validateFlowInput("runFlowGPU", image1, image2, sigma, alpha, beta, gamma, eta,
                         outerIterations, innerIterations);
  trl::matching::checkSearchRadius("runFlowGPU", searchRadius, image1.xSize(), image1.ySize());
  // Releasing nothing makes the runtime set itself up before any timing starts.
  cudaFree(nullptr);
  stamp(start_total);
  stamp(start_filter);
  if (sigma > 0) {
    NFilter::recursiveSmoothX(image1, sigma);
    NFilter::recursiveSmoothY(image1, sigma);
    NFilter::recursiveSmoothX(image2, sigma);
    NFilter::recursiveSmoothY(image2, sigma);
  }
  stamp(finish_filter);
  addElapsed(timer_filter, start_filter, finish_filter);

  stamp(start_memcpy1);
  const int width = image1.xSize(), height = image1.ySize(), channels = image1.zSize();
  const size_t rowBytes = size_t(width) * sizeof(float);
  const size_t rows = size_t(height) * size_t(channels);
  size_t pitchBytes = 0;
  float *dImage1 = nullptr, *dImage2 = nullptr;
  float *matchU = nullptr, *matchV = nullptr, *matchWeight = nullptr;
  // Each call is tested: a failure would otherwise leave null planes to the stages below.
  CUDA_SAFE_CALL(cudaMallocPitch(reinterpret_cast<void**>(&dImage1), &pitchBytes, rowBytes, rows));
  CUDA_SAFE_CALL(cudaMallocPitch(reinterpret_cast<void**>(&dImage2), &pitchBytes, rowBytes, rows));
  const int pitch = int(pitchBytes / sizeof(float));
  const size_t planeBytes = pitchBytes * size_t(height);
  CUDA_SAFE_CALL(cudaMalloc(reinterpret_cast<void**>(&matchU), planeBytes));
  CUDA_SAFE_CALL(cudaMalloc(reinterpret_cast<void**>(&matchV), planeBytes));
  CUDA_SAFE_CALL(cudaMalloc(reinterpret_cast<void**>(&matchWeight), planeBytes));
  CUDA_SAFE_CALL(cudaMemcpy2D(dImage1, pitchBytes, image1.data(), rowBytes, rowBytes, rows,
                              cudaMemcpyHostToDevice));
  CUDA_SAFE_CALL(cudaMemcpy2D(dImage2, pitchBytes, image2.data(), rowBytes, rowBytes, rows,
                              cudaMemcpyHostToDevice));
  stamp(finish_memcpy1);
  addElapsed(timer_memcpy1, start_memcpy1, finish_memcpy1);

  stamp(start_HOG);
  if (searchRadius == trl::matching::kSearchRadius)
    gCreateAndMatchHOG(dImage1, dImage2, matchU, matchV, matchWeight, height, width, pitch,
                       channels);
  else
    trl::matching::createAndMatchHOGWithin(dImage1, dImage2, matchU, matchV, matchWeight, height,
                                           width, pitch, channels, searchRadius);
  stamp(finish_HOG);
  addElapsed(timer_HOG, start_HOG, finish_HOG);

  stamp(start_var);
  float *u = nullptr, *v = nullptr;
  gVariationalFlowTrell(dImage1, dImage2, &u, &v, matchU, matchV, matchWeight, 1, height, width,
                        pitch, channels, 0.0f, alpha, beta, gamma, eta, outerIterations,
                        innerIterations, 1);
  stamp(finish_var);
  addElapsed(timer_var, start_var, finish_var);

  stamp(start_memcpy1);
  try {
    flow = CTensor<float>(width, height, 2, 0.0f);
  } catch (...) {
    freeAll({dImage1, dImage2, u, v, matchWeight, matchU, matchV});
    throw;
  }
  CUDA_SAFE_CALL(cudaMemcpy2D(flow.plane(0), rowBytes, u, pitchBytes, rowBytes, size_t(height),
                              cudaMemcpyDeviceToHost));
  CUDA_SAFE_CALL(cudaMemcpy2D(flow.plane(1), rowBytes, v, pitchBytes, rowBytes, size_t(height),
                              cudaMemcpyDeviceToHost));
  stamp(finish_memcpy1);
  addElapsed(timer_memcpy1, start_memcpy1, finish_memcpy1);

  freeAll({dImage1, dImage2, u, v, matchWeight, matchU, matchV});
  stamp(finish_total);
  addElapsed(timer_total, start_total, finish_total);

  trl::gpu::progressTotal("Memcpy time = %f \n", timer_memcpy1);
  trl::gpu::progressTotal("Filter time = %f \n", timer_filter);
  trl::gpu::progressTotal("HOG time = %f \n", timer_HOG);
  trl::gpu::progressTotal("Var time = %f \n", timer_var);
  trl::gpu::progressTotal("Total time = %f \n", timer_total);
}

namespace {

// Whether the two directions may run side by side: more than one thread, and memory for both
// runs at once (each run holds its own device buffers).
bool directionsSideBySide(int width, int height) {
  if (trl::device::threadCount() < 2) return false;
  const long long available = trl::availableMemory();
  return available < 0 || 2 * trl::flowMemoryNeeded(width, height) <= available;
}

// Smooths both images in place once, timed as the forward run's pre-smoothing.
void smoothOnce(CTensor<float>& image1, CTensor<float>& image2, float sigma) {
  timeval start{}, finish{};
  stamp(start);
  NFilter::recursiveSmoothX(image1, sigma);
  NFilter::recursiveSmoothY(image1, sigma);
  NFilter::recursiveSmoothX(image2, sigma);
  NFilter::recursiveSmoothY(image2, sigma);
  stamp(finish);
  addElapsed(timer_filter, start, finish);
  addElapsed(timer_total, start, finish);
}

}  // namespace

void trell(CTensor<float> image1, CTensor<float> image2, CTensor<float>& forward,
           CTensor<float>& backward, float sigma, float alpha, float beta, float gamma, float eta,
           int outerIterations, int innerIterations) {
  trl::trellWithRadius(std::move(image1), std::move(image2), forward, backward, sigma, alpha, beta,
                       gamma, eta, outerIterations, innerIterations, trl::matching::kSearchRadius);
}

void trl::trellWithRadius(CTensor<float> image1, CTensor<float> image2, CTensor<float>& forward,
                          CTensor<float>& backward, float sigma, float alpha, float beta,
                          float gamma, float eta, int outerIterations, int innerIterations,
                          int searchRadius) {
  trl::validateFlowInput("trell", image1, image2, sigma, alpha, beta, gamma, eta, outerIterations,
                         innerIterations);
  trl::matching::checkSearchRadius("trell", searchRadius, image1.xSize(), image1.ySize());
  if (!directionsSideBySide(image1.xSize(), image1.ySize())) {
    // The forward run smooths these copies in place (when sigma > 0); the backward run takes
    // them as they are, so both directions see the images smoothed exactly once.
    trl::runFlowGPUWithRadius(image1, image2, forward, sigma, alpha, beta, gamma, eta,
                              outerIterations, innerIterations, searchRadius);
    trl::runFlowGPUWithRadius(image2, image1, backward, 0.0f, alpha, beta, gamma, eta,
                              outerIterations, innerIterations, searchRadius);
    return;
  }
  // Both directions at once, each on its own host thread with its own stream state; both only
  // read the images. Their lines and timing totals are kept and printed afterwards, forward
  // first, exactly as the two runs one after the other would print them.
  trl::gpu::RunRecord forwardRecord, backwardRecord;
  if (sigma > 0) {
    const trl::gpu::ScopedRunRecord record(forwardRecord);
    smoothOnce(image1, image2, sigma);
  }
  trl::device::parallelInvoke(
      [&] {
        const trl::gpu::ScopedRunRecord record(forwardRecord);
        trl::runFlowGPUWithRadius(image1, image2, forward, 0.0f, alpha, beta, gamma, eta,
                                  outerIterations, innerIterations, searchRadius);
      },
      [&] {
        const trl::gpu::ScopedRunRecord record(backwardRecord);
        trl::runFlowGPUWithRadius(image2, image1, backward, 0.0f, alpha, beta, gamma, eta,
                                  outerIterations, innerIterations, searchRadius);
      });
  forwardRecord.replay();
  backwardRecord.replay();
}

void trell(CTensor<float> image1, CTensor<float> image2, CTensor<float>& forward,
           CTensor<float>& backward) {
  trell(std::move(image1), std::move(image2), forward, backward, trl::kDefaultSigma,
        trl::kDefaultAlpha, trl::kDefaultBeta, trl::kDefaultGamma, trl::kDefaultEta,
        trl::kDefaultOuterIterations, trl::kDefaultInnerIterations);
}
