// The calling thread's work context: its own last error unless it runs a part of another
// thread's work.
#include "device/work_context.h"

namespace trl::device {
namespace {

thread_local ErrorState ownErrors;
thread_local WorkContext current;

}  // namespace

ErrorState& currentErrorState() {
  return current.errors ? *current.errors : ownErrors;
}

WorkContext currentWorkContext() {
  WorkContext c = current;
  c.errors = &currentErrorState();
  return c;
}

void throwIfStopRequested() {
  if (current.stop && current.stop->stopRequested()) throw Stopped();
}

ScopedWorkContext::ScopedWorkContext(const WorkContext& context) : saved_(current) {
  current = context;
}

ScopedWorkContext::ScopedWorkContext(const StopToken& token) : saved_(current) {
  current.stop = &token;
}

ScopedWorkContext::~ScopedWorkContext() {
  current = saved_;
}

}  // namespace trl::device
