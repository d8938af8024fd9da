#include "python/src/interrupt.h"

#include <Python.h>
#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace trl::python {
namespace {

// One scope at a time: flow calls take turns, and only the main thread installs one. Read by
// the signal handler, so a lock-free atomic (a plain pointer read there is a data race).
std::atomic<std::atomic<bool>*> gFlag{nullptr};
static_assert(std::atomic<std::atomic<bool>*>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);
struct sigaction gChained {};

// Async-signal-safe: an atomic store and the previous handler, which is Python's (it only
// notes the signal for the interpreter).
void onInterrupt(int signal, siginfo_t* info, void* context) {
  if (std::atomic<bool>* flag = gFlag.load()) flag->store(true);
  if (gChained.sa_flags & SA_SIGINFO)
    gChained.sa_sigaction(signal, info, context);
  else if (gChained.sa_handler != SIG_DFL && gChained.sa_handler != SIG_IGN)
    gChained.sa_handler(signal);
}

// Python code runs here (the threading module's functions), so a Ctrl-C that comes meanwhile
// runs Python's handler inside it: its KeyboardInterrupt is raised to the caller (as
// error_already_set), which ends the call before any work, instead of being cleared and the
// call then running to its end deaf to Ctrl-C.
bool onMainThread() {
  const py::module_ threading = py::module_::import("threading");
  return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

}  // namespace

InterruptScope::InterruptScope(std::atomic<bool>& flag) {
  if (!onMainThread()) return;
  struct sigaction current {};
  if (sigaction(SIGINT, nullptr, &current) != 0) return;
  const bool plain = !(current.sa_flags & SA_SIGINFO);
  if (plain && (current.sa_handler == SIG_IGN || current.sa_handler == SIG_DFL)) return;
  gChained = current;
  gFlag.store(&flag);
  struct sigaction ours {};
  ours.sa_sigaction = &onInterrupt;
  ours.sa_flags = SA_SIGINFO | (current.sa_flags & SA_ONSTACK);
  sigemptyset(&ours.sa_mask);
  if (sigaction(SIGINT, &ours, &mPrevious) != 0) {
    gFlag.store(nullptr);
    return;
  }
  // A Ctrl-C that came before the handler was ours (while the arrays were read, with no Python
  // code running to handle it) is still pending: Python's handler runs now, and what it raises
  // ends the call before any work.
  if (PyErr_CheckSignals() != 0) {
    sigaction(SIGINT, &mPrevious, nullptr);
    gFlag.store(nullptr);
    throw py::error_already_set();
  }
  mActive = true;
}

InterruptScope::~InterruptScope() {
  if (!mActive) return;
  sigaction(SIGINT, &mPrevious, nullptr);
  gFlag.store(nullptr);
}

void raiseInterrupted() {
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  PyErr_SetNone(PyExc_KeyboardInterrupt);
  throw py::error_already_set();
}

}  // namespace trl::python
