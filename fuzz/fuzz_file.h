// The fuzz input as a file: the readers under test take file names, so each input is written
// into one anonymous in-memory file, reached through its /proc/self/fd path.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace trl::fuzz {

class InputFile {
 public:
  InputFile() : mFd(::memfd_create("trell-fuzz-input", 0)) {
    if (mFd < 0) std::abort();
    mName = "/proc/self/fd/" + std::to_string(mFd);
  }
  ~InputFile() { ::close(mFd); }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Replaces the file's content with data; returns its name.
  const std::string& hold(const std::uint8_t* data, std::size_t size) {
    if (::ftruncate(mFd, 0) != 0 || ::pwrite(mFd, data, size, 0) != static_cast<ssize_t>(size))
      std::abort();
    return mName;
  }

 private:
  int mFd;
  std::string mName;
};

// A fault the sanitizers would not see: a reader accepted what it must not, or returned
// values it cannot have read.
[[noreturn]] inline void wrongResult() {
  __builtin_trap();
}

}  // namespace trl::fuzz
