// trell with options: the directions asked for, each followed by a DirectionMonitor.
#include <malloc.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "device/parallel.h"
#include "driver/trell.h"
#include "driver/trell_densematches.h"
#include "driver/trell_matches.h"
#include "driver/trell_monitor.h"
#include "driver/trell_presets.h"
#include "driver/trell_smooth.h"
#include "gpu/OpticalFlowGPU_conventions.h"
#include "interpolate/interpolate.h"
#include "interpolate/interpolate_choose.h"
#include "keypoints/keypoints_select.h"
#include "matching/HOGMatch_wide.h"
#include "refine/refine.h"

namespace trl::detail {

void DirectionMonitor::report(FlowStage stage, int level, int levels) {
  if (stage == FlowStage::Solving) mLevels = levels;
  if (stage == FlowStage::Done && mHoldDone) return;
  if (!mOptions.progress || mError) return;
  try {
    mOptions.progress({mDirection, stage, level, levels});
  } catch (...) {
    mError = std::current_exception();
  }
}

void DirectionMonitor::reportDone() {
  mHoldDone = false;
  report(FlowStage::Done, mLevels, mLevels);
}

bool DirectionMonitor::stopRequested() const {
  return mError || (mOptions.cancel && mOptions.cancel->load(std::memory_order_relaxed)) ||
         (mAlsoStop && mAlsoStop->load(std::memory_order_relaxed));
}

void DirectionMonitor::stop() const {
  if (mError) std::rethrow_exception(mError);
  throw Cancelled();
}

bool DirectionMonitor::levelGate(int done, int steps, void* context) {
  auto* monitor = static_cast<DirectionMonitor*>(context);
  monitor->report(FlowStage::Solving, done, steps);
  return monitor->stopRequested();
}

}  // namespace trl::detail

namespace {

// Whether the two directions may run side by side: more than one thread, and memory for both
// at once (each holds its own device buffers, `perDirection` bytes).
bool directionsSideBySide(long long perDirection) {
  if (trl::device::threadCount() < 2) return false;
  const long long available = trl::availableMemory();
  return available < 0 || 2 * perDirection <= available;
}

// Runs the two directions' work side by side. A direction that stops (cancelled, or its
// progress callback failed) stops the other at its next check; what ended the call, the
// exception of the direction that stopped first, is rethrown once both have ended.
template <class Forward, class Backward>
void sideBySide(trl::detail::DirectionMonitor& forwardMonitor,
                trl::detail::DirectionMonitor& backwardMonitor, Forward&& forward,
                Backward&& backward) {
  std::atomic<bool> stopped{false};
  forwardMonitor.alsoStopOn(&stopped);
  backwardMonitor.alsoStopOn(&stopped);
  std::exception_ptr first;
  std::mutex firstMutex;
  auto stopping = [&](auto&& run) {
    try {
      run();
    } catch (...) {
      std::lock_guard lock(firstMutex);
      if (!first) first = std::current_exception();
      stopped.store(true);
    }
  };
  trl::device::parallelInvoke([&] { stopping(forward); }, [&] { stopping(backward); });
  forwardMonitor.alsoStopOn(nullptr);
  backwardMonitor.alsoStopOn(nullptr);
  if (first) std::rethrow_exception(first);
}

// Smooths both images in place once, timed as the forward run's pre-smoothing.
void smoothOnce(CTensor<float>& image1, CTensor<float>& image2, float sigma) {
  timeval start{}, finish{};
  stamp(start);
  trl::smoothPair(image1, image2, sigma);
  stamp(finish);
  addElapsed(timer_filter, start, finish);
  addElapsed(timer_total, start, finish);
}

// FlowOptions::keypoints in a build without OpenCV's features2d, said once per process.
void sayKeypointsUnavailable() {
  static std::once_flag said;
  std::call_once(said, [] {
    std::fputs(
        "trell: this build has no OpenCV features2d, so the keypoint matches are left out "
        "(install libopencv-features2d-dev and libopencv-calib3d-dev, then rebuild)\n",
        stderr);
  });
}

// FlowOptions::keypoints: the invariant keypoint matches of both directions, each reaching as
// far as the descriptor search does (empty where the option is off or the build lacks them,
// which is said once).
trl::keypoints::KeypointMatchesBothWays keypointMatchesFor(const CTensor<float>& image1,
                                                           const CTensor<float>& image2,
                                                           const trl::FlowOptions& o,
                                                           int searchRadius,
                                                           trl::detail::DirectionMonitor& monitor) {
  if (!o.interpolate || !o.keypoints) return {};
  if (!trl::keypoints::keypointsAvailable()) {
    sayKeypointsUnavailable();
    return {};
  }
  // Watched, so that a stop reaches the keypoint search's loops and the point between the two
  // detections (at 1920 x 1080 the stage takes about half a minute).
  if (monitor.stopRequested()) monitor.stop();
  trl::keypoints::KeypointMatchesBothWays matches;
  trl::keypoints::KeypointSettings settings;
  settings.searchRadius = searchRadius;
  monitor.watch(
      [&] { matches = trl::keypoints::keypointMatchesBothWays(image1, image2, settings); });
  if (monitor.stopRequested()) monitor.stop();
  return matches;
}

// FlowOptions::denseMatches: the dense search's consistent matches of both directions (empty
// where the option is off), watched like the keypoints.
trl::detail::DenseMatchesBothWays denseMatchesFor(const CTensor<float>& image1,
                                                  const CTensor<float>& image2,
                                                  const trl::FlowOptions& o, int searchRadius,
                                                  trl::detail::DirectionMonitor& monitor) {
  if (!o.interpolate || !o.denseMatches) return {};
  if (monitor.stopRequested()) monitor.stop();
  trl::detail::DenseMatchesBothWays matches;
  monitor.watch([&] { matches = trl::detail::denseMatchesBothWays(image1, image2, searchRadius); });
  if (monitor.stopRequested()) monitor.stop();
  return matches;
}

// With FlowOptions::preferInterpolated, the grey levels (the choice's window mean, summed over
// the channels) by which the method's flow must warp closer than the interpolated field to keep
// a pixel. On weak texture the two warping errors differ by little more than noise, and there
// the field spread from the matches over the surface is the better guess. Measured on the
// scene bank with keypoints (whole-image error, px; the method's flow first, then the
// interpolated field first with this margin): slanted 1.69 → 1.50, viewpoint 2.36 → 2.29,
// layered 3.83 → 3.79, photometric and long level (5.00 → 4.99, 11.28 → 11.23).
constexpr float kInterpolatedPreference = 2.0f;

// FlowOptions::interpolate: the direction's matches interpolated into a dense field, and per
// pixel whichever of it and the method's `flow` warps the second image closer to the first.
// The dense search's matches join the descriptor matches; with keypoint matches, these are
// first vetted against them and joined by them.
void chooseStart(const CTensor<float>& image1, const CTensor<float>& image2, CTensor<float>& flow,
                 trl::matching::Correspondences matches,
                 const trl::matching::Correspondences& denseMatches,
                 const trl::matching::Correspondences& keypointMatches, bool preferInterpolated,
                 trl::detail::DirectionMonitor& monitor) {
  if (monitor.stopRequested()) monitor.stop();
  matches.insert(matches.end(), denseMatches.begin(), denseMatches.end());
  if (!keypointMatches.empty()) {
    matches = trl::keypoints::selectMatches(image1, image2, keypointMatches, matches);
    if (monitor.stopRequested()) monitor.stop();
  }
  const CTensor<float> interpolated = trl::interpolate::interpolateMatches(image1, matches);
  if (preferInterpolated)
    flow = trl::interpolate::chooseByWarpError(image1, image2, {&interpolated, &flow},
                                               {.margin = kInterpolatedPreference});
  else
    flow = trl::interpolate::chooseByWarpError(image1, image2, {&flow, &interpolated});
}

static_assert(trl::kDefaultRefineZeta == trl::refine::RefineSettings{}.zeta,
              "FlowOptions::refineZeta defaults to the refinement's own setting");

// Refines one direction's flow, checked against the other direction's field as the method
// gave it (empty: not computed), with the refinement's data normalisation zeta; the monitor
// reports each step and may stop the call.
void refineDirection(const CTensor<float>& first, const CTensor<float>& second,
                     CTensor<float>& flow, const CTensor<float>& reverse, float zeta,
                     trl::detail::DirectionMonitor& monitor) {
  trl::refine::RefineSettings settings;
  settings.zeta = zeta;
  const bool complete =
      trl::refine::refineFlow(first, second, flow, reverse, settings, [&](int done, int steps) {
        monitor.report(trl::FlowStage::Refining, done, steps);
        return monitor.stopRequested();
      });
  if (!complete || monitor.stopRequested()) monitor.stop();
  monitor.reportDone();
}

// Gives the memory the call freed back to the system. Device buffers are freed by the host
// thread of their direction, and with the directions side by side that is a different worker
// from call to call: each worker's heap arena then keeps what it freed, and a process making
// many calls grew by about 150 MiB a call at 640 x 480 (1.2 GiB after eight calls).
void releaseFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace

void trell(CTensor<float> image1, CTensor<float> image2, CTensor<float>& forward,
           CTensor<float>& backward, const trl::FlowOptions& o) {
  using trl::detail::DirectionMonitor;
  // The refinement's device memory comes on top of the method's (its flows are held meanwhile).
  const long long refineBytes =
      o.refine && image1.xSize() > 0
          ? trl::refine::refineMemoryNeeded(image1.xSize(), image1.ySize(), image1.zSize())
          : 0;
  trl::validateFlowInput("trell", image1, image2, o.sigma, o.alpha, o.beta, o.gamma, o.eta,
                         o.outerIterations, o.innerIterations, refineBytes);
  if (!(std::isfinite(o.refineZeta) && o.refineZeta > 0.0f))
    throw std::invalid_argument("trell: refineZeta must be a finite number > 0, not " +
                                std::to_string(o.refineZeta));
  const int searchRadius = trl::searchRadiusFor(o, image1.xSize(), image1.ySize());
  trl::matching::checkSearchRadius("trell", searchRadius, image1.xSize(), image1.ySize());
  const trl::gpu::ScopedLineSink lineSink(o.lines);
  // The results reach the caller only when all is done.
  CTensor<float> forwardFlow, backwardFlow;
  DirectionMonitor forwardMonitor(o, trl::FlowDirection::Forward);
  DirectionMonitor backwardMonitor(o, trl::FlowDirection::Backward);
  // With keypoints, found once for both directions in the images as given (before any
  // pre-smoothing: SIFT smooths on its own).
  const trl::keypoints::KeypointMatchesBothWays keypoints =
      keypointMatchesFor(image1, image2, o, searchRadius, forwardMonitor);
  const trl::detail::DenseMatchesBothWays dense =
      denseMatchesFor(image1, image2, o, searchRadius, forwardMonitor);
  // The dense search's pyramids and descriptor fields go back to the system before the solves
  // allocate theirs.
  if (o.interpolate && o.denseMatches) releaseFreedMemory();
  // With interpolate, the matches of each direction are kept for its starting field.
  trl::matching::Correspondences forwardMatches, backwardMatches;
  auto runForward = [&](float sigma) {
    forwardMonitor.watch([&] {
      trl::detail::runFlowGPU(image1, image2, forwardFlow, sigma, o.alpha, o.beta, o.gamma, o.eta,
                              o.outerIterations, o.innerIterations, searchRadius, &forwardMonitor,
                              o.interpolate ? &forwardMatches : nullptr);
      if (o.interpolate)
        chooseStart(image1, image2, forwardFlow, std::move(forwardMatches), dense.forward,
                    keypoints.forward, o.preferInterpolated, forwardMonitor);
    });
  };
  auto runBackward = [&] {
    backwardMonitor.watch([&] {
      trl::detail::runFlowGPU(image2, image1, backwardFlow, 0.0f, o.alpha, o.beta, o.gamma, o.eta,
                              o.outerIterations, o.innerIterations, searchRadius, &backwardMonitor,
                              o.interpolate ? &backwardMatches : nullptr);
      if (o.interpolate)
        chooseStart(image2, image1, backwardFlow, std::move(backwardMatches), dense.backward,
                    keypoints.backward, o.preferInterpolated, backwardMonitor);
    });
  };
  if (o.refine || o.interpolate) {
    forwardMonitor.holdDone();
    backwardMonitor.holdDone();
  }
  if (!o.backward || !directionsSideBySide(trl::flowMemoryNeeded(image1.xSize(), image1.ySize()))) {
    // The forward run smooths the copies in place (sigma > 0); the backward run takes them as
    // they are, so both directions see the images smoothed exactly once.
    runForward(o.sigma);
    if (o.backward) runBackward();
  } else {
    // Both directions at once, each on its own host thread with its own stream state; both
    // only read the images. Their lines and timing totals are kept and printed afterwards,
    // forward first, exactly as the two runs one after the other print them.
    trl::gpu::RunRecord forwardRecord, backwardRecord;
    if (o.sigma > 0) {
      const trl::gpu::ScopedRunRecord record(forwardRecord);
      smoothOnce(image1, image2, o.sigma);
    }
    sideBySide(
        forwardMonitor, backwardMonitor,
        [&] {
          const trl::gpu::ScopedRunRecord record(forwardRecord);
          runForward(0.0f);
        },
        [&] {
          const trl::gpu::ScopedRunRecord record(backwardRecord);
          runBackward();
        });
    forwardRecord.replay();
    backwardRecord.replay();
  }
  if (o.refine) {
    // What the solves freed goes back to the system before the refinement allocates its own,
    // so that the peak is the larger of the two stages, not their sum.
    releaseFreedMemory();
    // Each direction is checked against the other's field before either is refined.
    const CTensor<float> methodForward = forwardFlow, methodBackward = backwardFlow;
    auto refineForward = [&] {
      forwardMonitor.watch([&] {
        refineDirection(image1, image2, forwardFlow, methodBackward, o.refineZeta, forwardMonitor);
      });
    };
    auto refineBackward = [&] {
      backwardMonitor.watch([&] {
        refineDirection(image2, image1, backwardFlow, methodForward, o.refineZeta, backwardMonitor);
      });
    };
    const long long refineMemory =
        trl::refine::refineMemoryNeeded(image1.xSize(), image1.ySize(), image1.zSize());
    if (!o.backward) {
      refineForward();
    } else if (o.refineSideBySide && directionsSideBySide(refineMemory)) {
      sideBySide(forwardMonitor, backwardMonitor, refineForward, refineBackward);
    } else {
      refineForward();
      refineBackward();
    }
  }
  if (o.interpolate && !o.refine) {
    forwardMonitor.reportDone();
    if (o.backward) backwardMonitor.reportDone();
  }
  forward = std::move(forwardFlow);
  backward = std::move(backwardFlow);
  releaseFreedMemory();
}
