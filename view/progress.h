// Progress of a flow computation for people: the share of the work a report stands for, and
// the display of the tools (one bar redrawn in place on a terminal, plain lines elsewhere).
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "driver/trell_options.h"

namespace trl::tools {

// Share (0..1) of one direction's work done at a report: the matching counts for a quarter
// (what it takes at the default parameters), the solve for the rest, each step of its level
// loop weighted by its pixels (eta^2L of the full size at level L), the full-size passes
// twice for their doubled iterations.
// With `refine` the refinement steps after the solve take their share at the end.
double directionFraction(const FlowProgress& progress, float eta, bool refine = false);

// "forward: solving, level 12 of 72"
std::string describeProgress(const FlowProgress& progress);

// Shows the reports of a computation of `directions` directions on `out`. On a terminal one
// line "trell-flow [#####.....]  48% backward: solving, level 40 of 72" is redrawn in place;
// elsewhere each stage gets one plain line. Safe to call from several threads at once.
class ProgressDisplay {
 public:
  ProgressDisplay(std::FILE* out, bool terminal, const std::string& name, int directions,
                  float eta, bool refine = false);
  void operator()(const FlowProgress& progress);
  // Ends the bar's line (a terminal only), once the computation is over or failed.
  void finish();

 private:
  std::FILE* mOut;
  bool mTerminal;
  std::string mName;
  int mDirections;
  float mEta;
  bool mRefine;
  std::mutex mMutex;
  double mDone[2] = {0, 0};
  int mShownPercent = -1;
  bool mLineOpen = false;
};

}  // namespace trl::tools
