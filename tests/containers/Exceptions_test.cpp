// Each container exception writes its exact line to standard error when constructed.
#include "containers/Exceptions.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// A table pairs a callable that constructs one exception with the text expected on standard error,
// and a single loop runs every row. The objects are discarded temporaries that are never thrown,
// so the output must come from construction alone.
struct MessageCase {
  const char* name;
  std::function<void()> construct;
  // Compared in full, newline included; an empty string means that construction must write
  // nothing.
  const char* line;
};

TEST(ContainerExceptions, ConstructorsWriteTheirLine) {
  const MessageCase cases[] = {
      {"filter size", [] { EFilterIncompatibleSize(12, 15); },
       "Exception EFilterIncompatibleSize: Initial container size: 12  Resulting container size: "
       "15\n"},
      // Both x values first, then both y values.
      {"tensor size", [] { ETensorIncompatibleSize(1, 2, 3, 4); },
       "Exception ETensorIncompatibleSize: x = 1:3, y = 2:4\n"},
      {"matrices", [] { EIncompatibleMatrices(3, 2, 5, 4); },
       "Exception EIncompatibleMatrices: M1 = 3x2  M2 = 5x4\n"},
      {"non-square", [] { ENonquadraticMatrix(2, 3); }, "Exception ENonquadarticMatrix: M = 2x3\n"},
      {"negative values", [] { ETensorIncompatibleSize(-1, 0, 7, -8); },
       "Exception ETensorIncompatibleSize: x = -1:7, y = 0:-8\n"},
      {"not available", [] { EFilterNotAvailable(); }, ""},
  };
  for (const MessageCase& c : cases) {
    // Each row gets its own capture, which GetCapturedStderr() ends, so no text carries over into
    // the next.
    testing::internal::CaptureStderr();
    c.construct();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << c.name;
  }
}

}  // namespace
