// Ctrl-C for the tools: while an InterruptScope lives, SIGINT and SIGTERM set a flag that
// the long work reads (FlowOptions::cancel and the tools' own loops), so that a tool can
// remove what it has begun to write and exit with 128 + the signal's number (130 for
// Ctrl-C). A second signal while the first is being handled ends the process at once.
#pragma once

#include <atomic>
#include <csignal>

namespace trl::tools {

class InterruptScope {
 public:
  InterruptScope();
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  // Set once a signal has come; read it from any thread.
  const std::atomic<bool>& flag() const;
  // 128 + the signal's number, the status a shell gives a process that signal ended.
  int exitStatus() const;

 private:
  struct sigaction mPreviousInterrupt {};
  struct sigaction mPreviousTerminate {};
};

}  // namespace trl::tools
