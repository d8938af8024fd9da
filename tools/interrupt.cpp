/*
 * Turns a first SIGINT or SIGTERM into a flag that long work polls, and puts the earlier handlers
 * back when the scope ends. The handler and the scopes share two file-level variables, so
 * constructing a scope clears what an earlier signal recorded. The recorded number later gives the
 * exit status.
 */
#include "tools/interrupt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/trell_options.h"

namespace trl::tools {
namespace {

std::atomic<bool> gInterrupted{false};
volatile std::sig_atomic_t gSignal = 0;

static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set in a signal handler");

void onSignal(int signal) {
  if (gInterrupted.load()) {
    // The user insists: end now, as the signal would have without us.
    std::signal(signal, SIG_DFL);
    // The signal stays blocked while its own handler runs, so this one takes effect once the
    // handler returns.
    std::raise(signal);
    return;
  }
  // Stored before the flag, so that whoever sees the flag set also finds the number.
  gSignal = signal;
  gInterrupted.store(true);
}

}  // namespace

InterruptScope::InterruptScope() {
  gInterrupted.store(false);
  gSignal = 0;
  struct sigaction ours {};
  ours.sa_handler = &onSignal;
  sigemptyset(&ours.sa_mask);
  ours.sa_flags = SA_RESTART;
  sigaction(SIGINT, &ours, &mPreviousInterrupt);
  sigaction(SIGTERM, &ours, &mPreviousTerminate);
}

InterruptScope::~InterruptScope() {
  sigaction(SIGINT, &mPreviousInterrupt, nullptr);
  sigaction(SIGTERM, &mPreviousTerminate, nullptr);
}

const std::atomic<bool>& InterruptScope::flag() const {
  return gInterrupted;
}

int InterruptScope::exitStatus() const {
  return 128 + (gSignal != 0 ? static_cast<int>(gSignal) : SIGINT);
}

void InterruptScope::endInterrupted(const char* tool) const {
  std::fprintf(stderr, "%s: interrupted; nothing written\n", tool);
  std::fflush(nullptr);
  std::_Exit(exitStatus());
}

void throwIfCancelled(const std::atomic<bool>* cancel) {
  if (cancel && cancel->load()) throw Cancelled();
}

}  // namespace trl::tools
