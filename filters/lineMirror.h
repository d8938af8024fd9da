// Border rule of the correlation filters: the line is mirrored about its ends with the edge
// sample repeated (f(-1) = f(0), f(n) = f(n - 1)), continued periodically with period 2n so
// that a kernel reaching further than the line is long still reads samples of the line.
#pragma once

namespace trl::filters {

// Index inside [0, n) that position j of a line of n >= 1 samples reads.
inline int mirrorIndex(long long j, int n) {
  if (j >= 0 && j < n) return static_cast<int>(j);
  const long long period = 2LL * n;
  long long m = j % period;
  if (m < 0) m += period;
  if (m >= n) m = period - 1 - m;
  return static_cast<int>(m);
}

}  // namespace trl::filters
