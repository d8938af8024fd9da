// How a trell call with options follows each direction: progress reports and stop requests
// at the checkpoints of the flow driver (between its stages and before every step of the
// solver's level loop) and, for the stop requests, inside every parallel loop of the work it
// watches; and the driver run with those checkpoints.
#pragma once

#include <atomic>
#include <exception>

#include "containers/CTensor.h"
#include "device/work_context.h"
#include "driver/trell_options.h"
#include "matching/correspondence.h"

namespace trl::detail {

class DirectionMonitor : public device::StopToken {
 public:
  DirectionMonitor(const FlowOptions& options, FlowDirection direction)
      : mOptions(options), mDirection(direction) {}

  // Hands the report to the options' callback; an exception from it is kept and stops the run.
  void report(FlowStage stage, int level = 0, int levels = 0);
  // The caller's flag is set, the callback failed, or the flag of alsoStopOn is set.
  bool stopRequested() const override;
  // Runs work(), whose parallel loops ask stopRequested before each of their chunks; a stop
  // they report ends it as stop() does. So a stop reaches the inside of the long loops (the
  // descriptor search, the full-size solve), not only the checkpoints between them.
  template <class Work>
  void watch(Work&& work) {
    const device::ScopedWorkContext stopsOn(static_cast<const device::StopToken&>(*this));
    try {
      work();
    } catch (const device::Stopped&) {
      stop();
    }
  }
  // A second flag that stops this direction: set when the direction beside it has stopped.
  void alsoStopOn(const std::atomic<bool>* flag) { mAlsoStop = flag; }
  // Throws what ended the run: the callback's exception, else Cancelled.
  [[noreturn]] void stop() const;
  // A gpu::LevelGate: reports the step and answers stopRequested.
  static bool levelGate(int done, int steps, void* monitor);
  int levels() const { return mLevels; }
  // Holds the Done report of the flow driver back (a refinement follows); reportDone sends it.
  void holdDone() { mHoldDone = true; }
  void reportDone();

 private:
  const FlowOptions& mOptions;
  FlowDirection mDirection;
  int mLevels = 0;
  bool mHoldDone = false;
  std::exception_ptr mError;
  const std::atomic<bool>* mAlsoStop = nullptr;
};

// runFlowGPU without its input check, with the descriptor search radius of the matching stage
// (80: the method's; see matching/HOGMatch_wide.h) and the monitor's checkpoints (null: none,
// exactly runFlowGPU). At a stop request every device buffer of the run is released, flow is
// left as it was and monitor->stop() throws; the timing lines are printed only by a complete
// run. With `matches`, the accepted descriptor matches are also listed there (as
// descriptorMatches gives them, driver/trell_matches.h).
void runFlowGPU(CTensor<float>& image1, CTensor<float>& image2, CTensor<float>& flow, float sigma,
                float alpha, float beta, float gamma, float eta, int outerIterations,
                int innerIterations, int searchRadius, DirectionMonitor* monitor,
                trl::matching::Correspondences* matches = nullptr);

}  // namespace trl::detail
