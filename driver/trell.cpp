// The two-direction entry and the device flow driver of one direction.
#include "driver/trell.h"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

#include "device/buffer.h"
#include "driver/trell_matches.h"
#include "driver/trell_monitor.h"
#include "driver/trell_smooth.h"
#include "gpu/OpticalFlowGPU_coarsetofine.h"
#include "gpu/OpticalFlowGPU_conventions.h"
#include "matching/HOGMatch_driver.h"
#include "matching/HOGMatch_search.h"
#include "matching/HOGMatch_wide.h"

using namespace trl::device;
using trl::device::DeviceBuffer;

// Computes optical flow on the device for one direction and wraps the two-direction entry's
// overloads that take plain parameters. A direction smooths the host images, uploads them, matches
// descriptors, hands the match planes to the variational solver and copies u and v back. The
// public functions run their work inside exitOnDeviceFailure, while the detail version lets
// failures reach its caller.
void runFlowGPU(CTensor<float>& image1, CTensor<float>& image2, CTensor<float>& flow, float sigma,
                float alpha, float beta, float gamma, float eta, int outerIterations,
                int innerIterations) {
  trl::validateFlowInput("runFlowGPU", image1, image2, sigma, alpha, beta, gamma, eta,
                         outerIterations, innerIterations);
  // Validation stands outside the wrapper, so its std::invalid_argument goes straight to the
  // caller before either image is smoothed.
  exitOnDeviceFailure([&] {
    trl::detail::runFlowGPU(image1, image2, flow, sigma, alpha, beta, gamma, eta, outerIterations,
                            innerIterations, trl::matching::kSearchRadius, nullptr);
  });
}

// Does not check its input, so callers must validate first. Both images are overwritten when sigma
// > 0. The monitor and matches may be null, which turns off progress, stopping and the match list.
void trl::detail::runFlowGPU(CTensor<float>& image1, CTensor<float>& image2, CTensor<float>& flow,
                             float sigma, float alpha, float beta, float gamma, float eta,
                             int outerIterations, int innerIterations, int searchRadius,
                             DirectionMonitor* monitor, trl::matching::Correspondences* matches) {
  if (monitor) {
    monitor->report(trl::FlowStage::Matching);
    // A stop requested beforehand ends the call here, before the images are smoothed in place.
    if (monitor->stopRequested()) monitor->stop();
  }
  // Releasing nothing makes the runtime set itself up before any timing starts.
  cudaFree(nullptr);
  stamp(start_total);
  stamp(start_filter);
  if (sigma > 0) trl::smoothPair(image1, image2, sigma);
  stamp(finish_filter);
  addElapsed(timer_filter, start_filter, finish_filter);

  stamp(start_memcpy1);
  const int width = image1.xSize(), height = image1.ySize(), channels = image1.zSize();
  const size_t rowBytes = size_t(width) * sizeof(float);
  // The channels are stacked as extra rows, so one 2D copy moves a whole image: 640 x 480 with 3
  // channels gives 1440 rows of 2560 bytes, and channel c starts at row c * height.
  const size_t rows = size_t(height) * size_t(channels);
  // Every buffer is owned here and released on any way out (a device failure, a stop, a host
  // allocation that fails).
  const DeviceBuffer image1Stack(rowBytes, rows), image2Stack(rowBytes, rows);
  const size_t pitchBytes = image1Stack.pitchBytes();
  float* const dImage1 = image1Stack.floats();
  float* const dImage2 = image2Stack.floats();
  // The matcher and solver take the pitch in floats, the copies take it in bytes; a pitch of 2560
  // bytes is 640 floats.
  const int pitch = int(pitchBytes / sizeof(float));
  const size_t planeBytes = pitchBytes * size_t(height);
  const DeviceBuffer matchUPlane(planeBytes), matchVPlane(planeBytes), matchWeightPlane(planeBytes);
  float* const matchU = matchUPlane.floats();
  float* const matchV = matchVPlane.floats();
  float* const matchWeight = matchWeightPlane.floats();
  CUDA_SAFE_CALL(cudaMemcpy2D(dImage1, pitchBytes, image1.data(), rowBytes, rowBytes, rows,
                              cudaMemcpyHostToDevice));
  CUDA_SAFE_CALL(cudaMemcpy2D(dImage2, pitchBytes, image2.data(), rowBytes, rowBytes, rows,
                              cudaMemcpyHostToDevice));
  stamp(finish_memcpy1);
  addElapsed(timer_memcpy1, start_memcpy1, finish_memcpy1);

  stamp(start_HOG);
  // The default radius takes the entry without a radius argument; any other radius must be passed
  // explicitly.
  if (searchRadius == trl::matching::kSearchRadius)
    gCreateAndMatchHOG(dImage1, dImage2, matchU, matchV, matchWeight, height, width, pitch,
                       channels);
  else
    trl::matching::createAndMatchHOGWithin(dImage1, dImage2, matchU, matchV, matchWeight, height,
                                           width, pitch, channels, searchRadius);
  if (matches)
    *matches = trl::detail::listMatches(matchU, matchV, matchWeight, width, height, pitch);
  stamp(finish_HOG);
  addElapsed(timer_HOG, start_HOG, finish_HOG);
  if (monitor && monitor->stopRequested()) monitor->stop();

  stamp(start_var);
  float *u = nullptr, *v = nullptr;
  trl::gpu::LevelHooks hooks;
  if (monitor) {
    // The gate is a plain function pointer, so the monitor travels beside it as context. Without a
    // monitor the hooks keep their defaults.
    hooks.gate = &trl::detail::DirectionMonitor::levelGate;
    hooks.gateContext = monitor;
  }
  // Sigma is not passed on, because the uploaded images are already smoothed.
  trl::gpu::variationalFlowOnDevice(dImage1, dImage2, &u, &v, matchU, matchV, matchWeight, 1,
                                    height, width, pitch, channels, 0.0f, alpha, beta, gamma, eta,
                                    outerIterations, innerIterations, 1, hooks);
  // The solver's planes are adopted before the next stop check, so that leaving there still frees
  // them.
  const DeviceBuffer uPlane = DeviceBuffer::adopt(u), vPlane = DeviceBuffer::adopt(v);
  if (monitor && monitor->stopRequested()) monitor->stop();
  stamp(finish_var);
  addElapsed(timer_var, start_var, finish_var);

  // The memcpy stamps are used a second time, so timer_memcpy1 sums upload and download.
  stamp(start_memcpy1);
  // The caller's flow is first replaced here, so a stop or failure in an earlier stage leaves it
  // as it was.
  flow = CTensor<float>(width, height, 2, 0.0f);
  // The host rows are packed, so the differing pitches drop the device's row padding.
  CUDA_SAFE_CALL(cudaMemcpy2D(flow.plane(0), rowBytes, u, pitchBytes, rowBytes, size_t(height),
                              cudaMemcpyDeviceToHost));
  CUDA_SAFE_CALL(cudaMemcpy2D(flow.plane(1), rowBytes, v, pitchBytes, rowBytes, size_t(height),
                              cudaMemcpyDeviceToHost));
  stamp(finish_memcpy1);
  addElapsed(timer_memcpy1, start_memcpy1, finish_memcpy1);

  stamp(finish_total);
  addElapsed(timer_total, start_total, finish_total);

  trl::gpu::progressTotal("Memcpy time = %f \n", timer_memcpy1);
  trl::gpu::progressTotal("Filter time = %f \n", timer_filter);
  trl::gpu::progressTotal("HOG time = %f \n", timer_HOG);
  trl::gpu::progressTotal("Var time = %f \n", timer_var);
  trl::gpu::progressTotal("Total time = %f \n", timer_total);
  // Passing the level count twice reports the solve as complete.
  if (monitor) monitor->report(trl::FlowStage::Done, monitor->levels(), monitor->levels());
}

void trell(CTensor<float> image1, CTensor<float> image2, CTensor<float>& forward,
           CTensor<float>& backward, float sigma, float alpha, float beta, float gamma, float eta,
           int outerIterations, int innerIterations) {
  trl::FlowOptions options;
  options.sigma = sigma;
  options.alpha = alpha;
  options.beta = beta;
  options.gamma = gamma;
  options.eta = eta;
  options.outerIterations = outerIterations;
  options.innerIterations = innerIterations;
  // The by-value images are moved on to avoid another copy and must not be read afterwards.
  exitOnDeviceFailure(
      [&] { trell(std::move(image1), std::move(image2), forward, backward, options); });
}

void trell(CTensor<float> image1, CTensor<float> image2, CTensor<float>& forward,
           CTensor<float>& backward) {
  trell(std::move(image1), std::move(image2), forward, backward, trl::kDefaultSigma,
        trl::kDefaultAlpha, trl::kDefaultBeta, trl::kDefaultGamma, trl::kDefaultEta,
        trl::kDefaultOuterIterations, trl::kDefaultInnerIterations);
}
