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
  // Reports "TOOL: interrupted; nothing written" and ends the process with exitStatus(), for a
  // tool whose run a signal broke off and whose begun outputs are already removed. Ends at
  // once, without waiting at exit for work the stop left running (a keypoint detection inside
  // OpenCV takes seconds at 1920 x 1080).
  [[noreturn]] void endInterrupted(const char* tool) const;

 private:
  struct sigaction mPreviousInterrupt {};
  struct sigaction mPreviousTerminate {};
};

// Throws Cancelled when the cancellation flag (FlowOptions::cancel, may be null) is set: a
// tool's check between its own steps and the last one before its staged outputs become
// final, so that a Ctrl-C during the writes leaves no file.
void throwIfCancelled(const std::atomic<bool>* cancel);

}  // namespace trl::tools
