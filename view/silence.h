// SilencedOutput: sends standard output (file descriptor 1) to /dev/null for
// the length of a scope, so that the library's progress lines, which it
// prints with printf, can be turned off from outside.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace trl::tools {

// Flushes what is buffered before and after, so that no earlier line is lost
// and no silenced line leaks out later. Affects the whole process: anything
// any thread writes to descriptor 1 meanwhile is dropped too.
class SilencedOutput {
 public:
  explicit SilencedOutput(bool active) {
    if (!active) return;
    std::fflush(stdout);
    std::cout.flush();
    mSaved = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    if (mSaved >= 0 && null >= 0) ::dup2(null, STDOUT_FILENO);
    if (null >= 0) ::close(null);
  }
  ~SilencedOutput() {
    if (mSaved < 0) return;
    std::fflush(stdout);
    std::cout.flush();
    ::dup2(mSaved, STDOUT_FILENO);
    ::close(mSaved);
  }
  SilencedOutput(const SilencedOutput&) = delete;
  SilencedOutput& operator=(const SilencedOutput&) = delete;

 private:
  int mSaved = -1;
};

}  // namespace trl::tools
