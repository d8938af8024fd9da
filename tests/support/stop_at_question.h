// A stop request for tests of cancellation inside loops: counts the questions the loops ask
// (once before each chunk) and asks to stop from question `stopAt` on (never for 0). On one
// thread the questions come in a fixed order, so a first run with 0 counts them and a second
// can stop at a chosen one.
#pragma once

#include <atomic>

#include "device/work_context.h"

class StopAtQuestion : public trl::device::StopToken {
 public:
  explicit StopAtQuestion(long stopAt) : stopAt_(stopAt) {}
  bool stopRequested() const override { return ++asked >= stopAt_ && stopAt_ > 0; }
  mutable std::atomic<long> asked{0};

 private:
  long stopAt_;
};
