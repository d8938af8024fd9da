// trell with options: the directions asked for, each followed by a DirectionMonitor.
#include <utility>

#include "driver/trell.h"
#include "driver/trell_monitor.h"

namespace trl::detail {

void DirectionMonitor::report(FlowStage stage, int level, int levels) {
  if (stage == FlowStage::Solving) mLevels = levels;
  if (!mOptions.progress || mError) return;
  try {
    mOptions.progress({mDirection, stage, level, levels});
  } catch (...) {
    mError = std::current_exception();
  }
}

bool DirectionMonitor::stopRequested() const {
  return mError || (mOptions.cancel && mOptions.cancel->load(std::memory_order_relaxed));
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

void trell(CTensor<float> image1, CTensor<float> image2, CTensor<float>& forward,
           CTensor<float>& backward, const trl::FlowOptions& o) {
  using trl::detail::DirectionMonitor;
  trl::validateFlowInput("trell", image1, image2, o.sigma, o.alpha, o.beta, o.gamma, o.eta,
                         o.outerIterations, o.innerIterations);
  // As the parameter overload: the forward run smooths the copies in place (sigma > 0), the
  // backward run takes them as they are. The results reach the caller only when all is done.
  CTensor<float> forwardFlow, backwardFlow;
  DirectionMonitor forwardMonitor(o, trl::FlowDirection::Forward);
  trl::detail::runFlowGPU(image1, image2, forwardFlow, o.sigma, o.alpha, o.beta, o.gamma, o.eta,
                          o.outerIterations, o.innerIterations, &forwardMonitor);
  if (o.backward) {
    DirectionMonitor backwardMonitor(o, trl::FlowDirection::Backward);
    trl::detail::runFlowGPU(image2, image1, backwardFlow, 0.0f, o.alpha, o.beta, o.gamma, o.eta,
                            o.outerIterations, o.innerIterations, &backwardMonitor);
  }
  forward = std::move(forwardFlow);
  backward = std::move(backwardFlow);
}
