// Progress of a long run over frames on standard error: on a terminal a bar redrawn in
// place (frames done, frames per second, time left when the total is
// known); otherwise one line every ten frames, so that logs stay short, and one for the first
// frame finished ten seconds or more after the last line, so that slow frames are not silent.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace trl::tools {

class FrameProgress {
 public:
  // total < 0: unknown. Shows nothing when !enabled.
  FrameProgress(std::string label, long long total, bool enabled);
  // Reports that `done` frames are finished.
  void update(long long done);
  // Ends the bar's line (on a terminal).
  void finish();

  // The text of one report, for the bar and the lines.
  static std::string describe(long long done, long long total, double seconds);

 private:
  std::string mLabel;
  long long mTotal;
  bool mEnabled, mTerminal, mOpen = false;
  double mLastLine = 0;  // seconds after the start
  std::chrono::steady_clock::time_point mStart;
};

}  // namespace trl::tools
