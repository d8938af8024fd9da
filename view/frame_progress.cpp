/*
 * Reports progress over frames on standard error, as a bar redrawn in place or as occasional
 * lines. The constructor starts the clock and settles once whether the output is a terminal;
 * update() takes the time since then, has describe() word the report and prints it. finish() ends
 * a bar's line that update() left open.
 */
#include "view/frame_progress.h"

#include <unistd.h>

#include <cmath>

namespace trl::tools {

namespace {
constexpr int kBarWidth = 30;
constexpr long long kLineEvery = 10;
// A log never stays silent longer than this while frames are being finished.
constexpr double kLineAtLeastEverySeconds = 10;
}  // namespace

FrameProgress::FrameProgress(std::string label, long long total, bool enabled)
    : mLabel(std::move(label)),
      mTotal(total),
      mEnabled(enabled),
      mTerminal(enabled && ::isatty(STDERR_FILENO) == 1),
      mStart(std::chrono::steady_clock::now()) {}

std::string FrameProgress::describe(long long done, long long total, double seconds) {
  char text[160];
  // The rate is the average since the start, and a zero rate gives zero time left rather than a
  // division by zero: 30 of 120 frames after 10 s gives 3.00 frames/s and 30 s left.
  const double rate = seconds > 0 ? done / seconds : 0.0;
  if (total > 0) {
    const double left = rate > 0 ? (total - done) / rate : 0.0;
    std::snprintf(text, sizeof text, "%lld/%lld frames, %.2f frames/s, %.0f s left", done, total,
                  rate, std::ceil(left));
  } else {
    std::snprintf(text, sizeof text, "%lld frames, %.2f frames/s", done, rate);
  }
  return text;
}

void FrameProgress::update(long long done) {
  if (!mEnabled) return;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - mStart).count();
  const std::string text = describe(done, mTotal, seconds);
  if (mTerminal) {
    std::string bar;
    if (mTotal > 0) {
      // The cap keeps the number of dots from going negative when done exceeds the total.
      const int filled = static_cast<int>(kBarWidth * std::min(1.0, double(done) / mTotal));
      bar = "[";
      bar.append(filled, '#');
      bar.append(kBarWidth - filled, '.');
      bar += "] ";
    }
    std::fprintf(stderr, "\r%s: %s%s\033[K", mLabel.c_str(), bar.c_str(), text.c_str());
    mOpen = true;
  } else if (done % kLineEvery == 0 || seconds - mLastLine >= kLineAtLeastEverySeconds) {
    std::fprintf(stderr, "%s: %s\n", mLabel.c_str(), text.c_str());
    mLastLine = seconds;
  }
  std::fflush(stderr);
}

void FrameProgress::finish() {
  if (mOpen) std::fprintf(stderr, "\n");
  mOpen = false;
}

}  // namespace trl::tools
