// The lock that flow computations from several Python threads take turns on.
#pragma once

#include <mutex>

namespace trl::python {

// The library keeps process-wide state for one flow computation at a time (texture references,
// constant tables, timing accumulators), and the silencing of standard output is process-wide
// too: callers from several Python threads take turns here.
inline std::mutex& flowMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace trl::python
