/*
 * Turns the stage and step of a flow report into a share of the work and a text, and prints both.
 * ProgressDisplay takes each report under a mutex; on a terminal it stores the share from
 * directionFraction() per direction and draws their mean as a bar, elsewhere it prints only the
 * text. finish() ends the bar's line and should come after the last report.
 */
#include "view/progress.h"

#include <algorithm>
#include <cmath>

namespace trl::tools {
namespace {

constexpr double kMatchingShare = 0.25;
// The refinement's share of a direction with FlowOptions::refine.
constexpr double kRefineShare = 0.15;
constexpr int kFullSizePasses = 5;
constexpr int kBarWidth = 30;

// Pixels of step k of `levels` (the pyramid S .. 0, then the full-size passes) relative to
// the full size.
double stepWeight(int k, int levels, float eta) {
  // With 72 levels the coarsest is 66, so steps 0 to 66 run down to level 0 with weight 1, and
  // steps 67 to 71 are the full-size passes.
  const int scales = levels - kFullSizePasses - 1;  // S
  const int level = scales - k;                     // L; negative for the passes
  if (level < 0) return 2.0;
  return std::pow(double{eta}, 2.0 * level);
}

const char* directionName(FlowDirection d) {
  return d == FlowDirection::Forward ? "forward" : "backward";
}

}  // namespace

double directionFraction(const FlowProgress& p, float eta, bool refine) {
  const double refineShare = refine ? kRefineShare : 0.0;
  switch (p.stage) {
    case FlowStage::Matching:
      return 0.0;
    case FlowStage::Done:
      return 1.0;
    case FlowStage::Refining:
      return 1 - refineShare + refineShare * (p.levels > 0 ? double(p.level) / p.levels : 0);
    case FlowStage::Solving:
      break;
  }
  double done = 0, all = 0;
  for (int k = 0; k < p.levels; ++k) {
    const double w = stepWeight(k, p.levels, eta);
    all += w;
    // The step being reported has only begun, so it does not count as done.
    if (k < p.level) done += w;
  }
  // With half the weighted steps done this gives 0.25 + 0.75 * 0.5 = 0.625, or 0.55 with
  // refinement, whose 0.15 is held back for the end.
  return kMatchingShare + (1 - kMatchingShare - refineShare) * (all > 0 ? done / all : 0);
}

std::string describeProgress(const FlowProgress& p) {
  std::string text = directionName(p.direction);
  switch (p.stage) {
    case FlowStage::Matching:
      return text + ": matching descriptors";
    case FlowStage::Solving:
      return text + ": solving, level " + std::to_string(p.level + 1) + " of " +
             std::to_string(p.levels);
    case FlowStage::Refining:
      return text + ": refining, step " + std::to_string(p.level + 1) + " of " +
             std::to_string(p.levels);
    case FlowStage::Done:
      return text + ": done";
  }
  return text;
}

ProgressDisplay::ProgressDisplay(std::FILE* out, bool terminal, const std::string& name,
                                 int directions, float eta, bool refine)
    : mOut(out),
      mTerminal(terminal),
      mName(name),
      mDirections(std::max(directions, 1)),
      mEta(eta),
      mRefine(refine) {}

void ProgressDisplay::operator()(const FlowProgress& p) {
  const std::lock_guard<std::mutex> lock(mMutex);
  if (!mTerminal) {
    // One line per stage, not per level.
    const bool stepped = p.stage == FlowStage::Solving || p.stage == FlowStage::Refining;
    if (stepped && p.level > 0) return;
    std::string line = describeProgress(p);
    // Cuts the text at its comma, so "forward: solving, level 1 of 72" becomes "forward: solving
    // (72 levels)".
    if (stepped)
      line = line.substr(0, line.find(',')) + " (" + std::to_string(p.levels) +
             (p.stage == FlowStage::Solving ? " levels)" : " steps)");
    std::fprintf(mOut, "%s: %s\n", mName.c_str(), line.c_str());
    std::fflush(mOut);
    return;
  }
  mDone[p.direction == FlowDirection::Forward ? 0 : 1] = directionFraction(p, mEta, mRefine);
  // The directions keep separate shares, so their reports may interleave: 1.0 and 0.25 over two
  // directions give 0.625, shown as 62 % with 18 of 30 places filled.
  const double fraction = (mDone[0] + mDone[1]) / mDirections;
  const int percent = static_cast<int>(100 * fraction);
  // Skips redraws that would show the same percentage, but lets matching and done through so that
  // a change of stage still appears.
  if (percent == mShownPercent && p.stage != FlowStage::Matching && p.stage != FlowStage::Done)
    return;
  mShownPercent = percent;
  const int filled = static_cast<int>(kBarWidth * fraction);
  const std::string bar = std::string(filled, '#') + std::string(kBarWidth - filled, '.');
  // \r and clearing to the end of the line redraw it in place.
  std::fprintf(mOut, "\r%s [%s] %3d%% %s\033[K", mName.c_str(), bar.c_str(), percent,
               describeProgress(p).c_str());
  std::fflush(mOut);
  mLineOpen = true;
}

void ProgressDisplay::finish() {
  const std::lock_guard<std::mutex> lock(mMutex);
  if (mLineOpen) std::fputc('\n', mOut);
  mLineOpen = false;
}

}  // namespace trl::tools
