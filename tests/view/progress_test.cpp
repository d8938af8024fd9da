/*
 * Checks how a progress report turns into a fraction of one direction's work, and what the display
 * prints for a whole run. The fraction tests call directionFraction directly; the display tests
 * replay the reports of both directions through shown and compare the captured text.
 */
#include "view/progress.h"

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
    // Equal neighbours are allowed here, but no solving step may reach 1, which is left to Done.
    EXPECT_GE(f, previous) << k;
    EXPECT_LT(f, 1.0) << k;
    previous = f;
  }
  // Matching takes the first quarter. With equal steps, step 12 of 30 would stand at 0.25 + 0.75 *
  // 12 / 30 = 0.55, so the bound of 0.5 below needs early levels to weigh less.
  EXPECT_EQ(directionFraction({FlowDirection::Forward, FlowStage::Solving, 0, levels}, 0.95f),
            0.25);
  // The coarse levels are small: halfway through the steps is far less than halfway done.
  EXPECT_LT(directionFraction({FlowDirection::Forward, FlowStage::Solving, 12, levels}, 0.95f),
            0.5);
  EXPECT_EQ(directionFraction({FlowDirection::Backward, FlowStage::Done, levels, levels}, 0.95f),
            1.0);
}

// With refine, the refinement's steps follow the solve: the solve ends below one and the steps
// fill the rest.
TEST(Progress, RefinementStepsTakeTheLastShare) {
  const int levels = 30, steps = 12;
  const double solved = directionFraction(
      {FlowDirection::Forward, FlowStage::Solving, levels - 1, levels}, 0.95f, true);
  double previous = solved;
  for (int k = 0; k < steps; ++k) {
    const double f =
        directionFraction({FlowDirection::Forward, FlowStage::Refining, k, steps}, 0.95f, true);
    // The first refining step may equal the last solving report, with 1e-12 for rounding; later
    // steps must grow strictly.
    EXPECT_GT(f, k == 0 ? solved - 1e-12 : previous) << k;
    EXPECT_LT(f, 1.0) << k;
    previous = f;
  }
  EXPECT_LT(solved, 0.9);
  EXPECT_EQ(directionFraction({FlowDirection::Forward, FlowStage::Done, steps, steps}, 0.95f, true),
            1.0);
}

// Replays a run of both directions into a temporary file and returns the text printed.
std::string shown(bool terminal, bool refine = false) {
  std::FILE* out = std::tmpfile();
  {
    ProgressDisplay display(out, terminal, "tool", 2, 0.95f, refine);
    for (FlowDirection d : {FlowDirection::Forward, FlowDirection::Backward}) {
      display({d, FlowStage::Matching, 0, 0});
      for (int k = 0; k < 8; ++k) display({d, FlowStage::Solving, k, 8});
      if (refine)
        for (int k = 0; k < 3; ++k) display({d, FlowStage::Refining, k, 3});
      display({d, FlowStage::Done, 8, 8});
    }
    display.finish();
  }
  // The position after the last write is the length of the text. The rewind is needed because a
  // stream must be repositioned between writing and reading.
  std::string text(std::size_t(std::ftell(out)), '\0');
  std::rewind(out);
  text.resize(std::fread(text.data(), 1, text.size(), out));
  std::fclose(out);
  return text;
}

TEST(Progress, OneBarRedrawnOnATerminalPlainLinesElsewhere) {
  const std::string bar = shown(true);
  // Redraws return with "\r", so the only newline is the last character.
  EXPECT_EQ(bar.find('\n'), bar.size() - 1);  // one line, ended by finish
  EXPECT_NE(bar.find("\rtool [##############################] 100% backward: done"),
            std::string::npos);
  // The eight solving reports of a direction give a single line, since plain output names stages
  // and not steps.
  EXPECT_EQ(shown(false),
            "tool: forward: matching descriptors\ntool: forward: solving (8 levels)\n"
            "tool: forward: done\ntool: backward: matching descriptors\n"
            "tool: backward: solving (8 levels)\ntool: backward: done\n");
  EXPECT_EQ(shown(false, true),
            "tool: forward: matching descriptors\ntool: forward: solving (8 levels)\n"
            "tool: forward: refining (3 steps)\ntool: forward: done\n"
            "tool: backward: matching descriptors\ntool: backward: solving (8 levels)\n"
            "tool: backward: refining (3 steps)\ntool: backward: done\n");
  // Reports count steps from 0 and the bar from 1, so k = 2 shows as step 3.
  EXPECT_NE(shown(true, true).find("backward: refining, step 3 of 3"), std::string::npos);
}

}  // namespace
}  // namespace trl::tools
