// The two error lines of the device stages, thrown as exceptions, and the process-wide timing
// accumulators.
#include "gpu/OpticalFlowGPU_conventions.h"

#include <cstdio>
#include <cstdlib>

#include "device/errors.h"

using namespace trl::device;

void cudaCallFailed(const char* file, int line, cudaError_t error) {
  throwCallFailed(file, line, error);
}

void cudaCheckpointFailed(const char* label, const char* file, int line, cudaError_t error) {
  throwCheckpointFailed(label, file, line, error);
}

void exitOnDeviceFailure(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    const char* line = trl::deviceFailureLine(e);
    if (line == nullptr) throw;
    std::fprintf(stderr, "%s\n", line);
    std::fflush(stderr);
    std::exit(1);
  }
}

// Zero when the library is loaded; never reset.
#define TRELL_DEFINE_TIMER(name)        \
  thread_local timeval start_##name{};  \
  thread_local timeval finish_##name{}; \
  double timer_##name = 0.0;
TRELL_DEFINE_TIMER(filter)
TRELL_DEFINE_TIMER(memcpy1)
TRELL_DEFINE_TIMER(HOG)
TRELL_DEFINE_TIMER(var)
TRELL_DEFINE_TIMER(total)
TRELL_DEFINE_TIMER(memcpy)
TRELL_DEFINE_TIMER(down)
TRELL_DEFINE_TIMER(interp_warp)
TRELL_DEFINE_TIMER(makematrix)
TRELL_DEFINE_TIMER(solver)
TRELL_DEFINE_TIMER(hogc)
TRELL_DEFINE_TIMER(hogmatch)
#undef TRELL_DEFINE_TIMER
