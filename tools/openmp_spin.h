// Short OpenMP spin-waits for the tools. Idle OpenMP workers spin for a long time
// before they sleep; on a machine where other programs also use the cores, every
// parallel region then waits for workers that have lost their time slice, and a flow
// computation gets 10 to 30 times slower. A short spin keeps nearly all of the speed
// on an idle machine (640x480, 8 threads: 2.7 s instead of 2.5 s) and none of the
// collapse on a busy one (16 threads beside other work: 6.6 s instead of 78 s).
// The OpenMP runtime reads its settings once, when it is loaded, so the tool sets the
// variable and starts itself again before any work.
#pragma once

#include <unistd.h>

#include <cstdlib>

namespace trl::tools {

inline constexpr const char* kShortSpinCount = "3000";

// Restarts the program with GOMP_SPINCOUNT set, unless the caller chose a wait policy
// or spin count already. Returns (and the program goes on as it is) if the restart fails.
inline void useShortOpenMPSpins(char** argv) {
  if (std::getenv("OMP_WAIT_POLICY") != nullptr || std::getenv("GOMP_SPINCOUNT") != nullptr)
    return;
  if (setenv("GOMP_SPINCOUNT", kShortSpinCount, 0) != 0) return;
  execv("/proc/self/exe", argv);
}

}  // namespace trl::tools
