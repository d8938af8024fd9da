/*
 * Checks how a FlowProgress report becomes a fraction of one direction's work, and what a
 * ProgressDisplay writes when it is fed such reports. The first test calls directionFraction for
 * stage after stage and checks that the value never falls. The second plays a whole forward and
 * backward run into a temporary file, in terminal mode and in plain mode, and compares the text.
 */
#include "tools/progress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace trl::tools {
namespace {

TEST(Progress, FractionGrowsFromTheMatchingShareToOne) {
  const int levels = 30;
  FlowProgress p{FlowDirection::Forward, FlowStage::Matching, 0, 0};
  EXPECT_EQ(directionFraction(p, 0.95f), 0.0);
  double previous = 0;
  for (int k = 0; k < levels; ++k) {
    p = {FlowDirection::Forward, FlowStage::Solving, k, levels};
    const double f = directionFraction(p, 0.95f);
    EXPECT_GE(f, previous) << k;
    EXPECT_LT(f, 1.0) << k;
    previous = f;
  }
  // Step 0 of solving stands at 0.25, not 0, because matching is complete by then.
  EXPECT_EQ(directionFraction({FlowDirection::Forward, FlowStage::Solving, 0, levels}, 0.95f),
            0.25);
  // The coarse levels are small: halfway through the steps is far less than halfway done.
  EXPECT_LT(directionFraction({FlowDirection::Forward, FlowStage::Solving, 12, levels}, 0.95f),
            0.5);
  EXPECT_EQ(directionFraction({FlowDirection::Backward, FlowStage::Done, levels, levels}, 0.95f),
            1.0);
}

std::string shown(bool terminal) {
  std::FILE* out = std::tmpfile();
  {
    // The inner block ends the display's life while the file is still open.
    ProgressDisplay display(out, terminal, "tool", 2, 0.95f);
    for (FlowDirection d : {FlowDirection::Forward, FlowDirection::Backward}) {
      display({d, FlowStage::Matching, 0, 0});
      for (int k = 0; k < 8; ++k) display({d, FlowStage::Solving, k, 8});
      display({d, FlowStage::Done, 8, 8});
    }
    display.finish();
  }
  // After the last write the position is the byte count; rewind sets it to 0, so it is taken
  // first.
  std::string text(std::size_t(std::ftell(out)), '\0');
  std::rewind(out);
  text.resize(std::fread(text.data(), 1, text.size(), out));
  std::fclose(out);
  return text;
}

TEST(Progress, OneBarRedrawnOnATerminalPlainLinesElsewhere) {
  const std::string bar = shown(true);
  EXPECT_EQ(bar.find('\n'), bar.size() - 1);  // one line, ended by finish
  EXPECT_NE(bar.find("\rtool [##############################] 100% backward: done"),
            std::string::npos);
  EXPECT_EQ(shown(false),
            "tool: forward: matching descriptors\ntool: forward: solving (8 levels)\n"
            "tool: forward: done\ntool: backward: matching descriptors\n"
            "tool: backward: solving (8 levels)\ntool: backward: done\n");
}

}  // namespace
}  // namespace trl::tools
