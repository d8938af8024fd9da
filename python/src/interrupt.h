// Ctrl-C during a long computation that runs without the GIL: while an InterruptScope lives,
// SIGINT also sets a cancellation flag that the library reads between its steps, and still
// reaches Python's own handler, which raises KeyboardInterrupt once the call returns.
#pragma once

#include <signal.h>

#include <atomic>

namespace trl::python {

class InterruptScope {
 public:
  // Takes SIGINT over only on Python's main thread (where Python handles it) and only while
  // Python handles it (a handler that ignores the signal or keeps the default is left alone).
  // Call with the GIL held. Throws py::error_already_set for a Ctrl-C that has already come
  // (Python's handler raised KeyboardInterrupt), before the work starts.
  explicit InterruptScope(std::atomic<bool>& flag);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  bool mActive = false;
  struct sigaction mPrevious {};
};

// Ends a call that Ctrl-C cancelled: Python's handler, run now, raises KeyboardInterrupt (or
// whatever the program set it to do); a handler that raises nothing still ends the call with
// KeyboardInterrupt. Call with the GIL held.
[[noreturn]] void raiseInterrupted();

}  // namespace trl::python
