// What one host thread's work carries onto every thread that runs a part of it. The last
// error is per host thread, as the GPU runtime defines it: a thread's checkpoints read and
// clear its own calls' errors and never another's. A chunk of a parallel loop runs with the
// context of the thread that posted the loop, so that an error a kernel records on a worker
// (a fetch through an unbound texture, say) reaches the checkpoint of the launching thread.
// Each piece of parallelInvoke is a host thread of its own (the two directions of a call).
#pragma once

#include <atomic>

#include "device/runtime.h"

namespace trl::device {

// One host thread's last error. Atomic: the workers running its loops record into it.
struct ErrorState {
  std::atomic<int> last{cudaSuccess};
};

// The context the calling thread records into and checks.
struct WorkContext {
  ErrorState* errors = nullptr;  // null: the thread's own
};

// This thread's current context, with errors resolved to the thread's own state when unset.
WorkContext currentWorkContext();

// The error state this thread's runtime calls and launches record into.
ErrorState& currentErrorState();

// Makes `context` this thread's for the object's lifetime, then restores the previous one.
class ScopedWorkContext {
 public:
  explicit ScopedWorkContext(const WorkContext& context);
  ~ScopedWorkContext();
  ScopedWorkContext(const ScopedWorkContext&) = delete;
  ScopedWorkContext& operator=(const ScopedWorkContext&) = delete;

 private:
  WorkContext saved_;
};

}  // namespace trl::device
