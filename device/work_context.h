// What one host thread's work carries onto every thread that runs a part of it: its last
// error and its stop request. The last error is per host thread, as the GPU runtime defines
// it: a thread's checkpoints read and clear its own calls' errors and never another's. A chunk
// of a parallel loop runs with the context of the thread that posted the loop, so that an
// error a kernel records on a worker (a fetch through an unbound texture, say) reaches the
// checkpoint of the launching thread, and a loop posted from inside a chunk checks the same
// stop request. Each piece of parallelInvoke is a host thread of its own (the two directions
// of a call), with the stop request of the thread that runs both.
#pragma once

#include <atomic>
#include <exception>

#include "device/runtime.h"

namespace trl::device {

// One host thread's last error. Atomic: the workers running its loops record into it.
struct ErrorState {
  std::atomic<int> last{cudaSuccess};
};

// A request to stop the work, asked by the runtime before every chunk of every loop the work
// runs (and so inside the long loops: a tile of the descriptor search, a band of a solver
// sweep), which must keep it cheap: an atomic load or two. A loop asked to stop starts no
// further chunk and throws Stopped once its running chunks are done; without a request,
// nothing of a loop changes.
class StopToken {
 public:
  virtual bool stopRequested() const = 0;

 protected:
  ~StopToken() = default;
};

// What a loop throws when its work was asked to stop. Whoever installed the token turns it
// into the exception of its own that says why (trell's Cancelled, a callback's error).
class Stopped : public std::exception {
 public:
  const char* what() const noexcept override { return "stopped"; }
};

// The context the calling thread records into and checks.
struct WorkContext {
  ErrorState* errors = nullptr;     // null: the thread's own
  const StopToken* stop = nullptr;  // null: nothing stops the work
};

// This thread's current context, with errors resolved to the thread's own state when unset.
WorkContext currentWorkContext();

// The error state this thread's runtime calls and launches record into.
ErrorState& currentErrorState();

// Throws Stopped when this thread's work has been asked to stop.
void throwIfStopRequested();

// Makes `context` this thread's for the object's lifetime, then restores the previous one.
class ScopedWorkContext {
 public:
  explicit ScopedWorkContext(const WorkContext& context);
  // The current context with `token` as its stop request.
  explicit ScopedWorkContext(const StopToken& token);
  ~ScopedWorkContext();
  ScopedWorkContext(const ScopedWorkContext&) = delete;
  ScopedWorkContext& operator=(const ScopedWorkContext&) = delete;

 private:
  WorkContext saved_;
};

}  // namespace trl::device
