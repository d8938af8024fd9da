// Run records: two runs recorded side by side and replayed print what the same runs one after
// the other print, running totals included; without a record lines print at once.
#include "gpu/OpticalFlowGPU_progress.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "gpu/OpticalFlowGPU_conventions.h"

namespace {

using trl::gpu::progressLine;
using trl::gpu::progressTotal;
using trl::gpu::RunRecord;
using trl::gpu::ScopedRunRecord;

// One run's lines: a plain line, a total after its first measurement, a total after both.
void run(double& accumulator, int id, double first, double second) {
  progressLine("run %d\n", id);
  if (RunRecord* r = trl::gpu::currentRunRecord())
    r->add(accumulator, first);
  else
    accumulator += first;
  progressTotal("after first = %.1f\n", accumulator);
  if (RunRecord* r = trl::gpu::currentRunRecord())
    r->add(accumulator, second);
  else
    accumulator += second;
  progressTotal("after both = %.1f\n", accumulator);
}

TEST(RunRecord, RecordsReplayedInOrderPrintAsRunsOneAfterTheOther) {
  double sequentialTotal = 100.0;
  testing::internal::CaptureStdout();
  run(sequentialTotal, 1, 1.0, 2.0);
  run(sequentialTotal, 2, 10.0, 20.0);
  const std::string sequential = testing::internal::GetCapturedStdout();

  double total = 100.0;
  RunRecord first, second;
  testing::internal::CaptureStdout();
  // The second run records on another thread, and finishes before the first.
  std::thread other([&] {
    const ScopedRunRecord record(second);
    run(total, 2, 10.0, 20.0);
  });
  other.join();
  {
    const ScopedRunRecord record(first);
    run(total, 1, 1.0, 2.0);
  }
  const std::string recordedSoFar = testing::internal::GetCapturedStdout();
  EXPECT_EQ(recordedSoFar, "");
  EXPECT_EQ(total, 100.0);  // nothing committed before the replay

  testing::internal::CaptureStdout();
  first.replay();
  second.replay();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), sequential);
  EXPECT_EQ(sequential,
            "run 1\nafter first = 101.0\nafter both = 103.0\n"
            "run 2\nafter first = 113.0\nafter both = 133.0\n");
  EXPECT_EQ(total, sequentialTotal);
}

TEST(RunRecord, StampsBelongToTheirThread) {
  stamp(start_total);
  const timeval mine = start_total;
  std::thread other([] { start_total = timeval{1, 2}; });
  other.join();
  EXPECT_EQ(start_total.tv_sec, mine.tv_sec);
  EXPECT_EQ(start_total.tv_usec, mine.tv_usec);
}

}  // namespace
