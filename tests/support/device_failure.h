// Checks that a piece of device work fails with an exception carrying the system's error line.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <regex>
#include <string>

#include "device/errors.h"
#include "device/launch.h"
#include "device/runtime.h"

namespace trl::testing {

// Runs work and expects a device failure whose line, followed by a newline, matches the
// regular expression `pattern` (searched). Clears the error state it leaves, as a caller that
// goes on would see it: no pending error and no pending configuration.
template <class Work>
::testing::AssertionResult failsOnDevice(Work&& work, const std::string& pattern) {
  try {
    work();
  } catch (const std::exception& e) {
    trl::device::cudaGetLastError();
    trl::device::discardLaunchConfig();
    const char* line = trl::deviceFailureLine(e);
    if (line == nullptr)
      return ::testing::AssertionFailure() << "threw another exception: " << e.what();
    if (std::regex_search(std::string(line) + "\n", std::regex(pattern)))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "'" << line << "' does not match '" << pattern << "'";
  }
  return ::testing::AssertionFailure() << "no device failure";
}

}  // namespace trl::testing
