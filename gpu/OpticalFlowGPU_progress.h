// Progress and timing lines of the flow stages, and the record that lets two directions run
// side by side while their lines and running totals come out as if one ran after the other.
// Without a record on the calling thread a line is printed at once (to the thread's line sink,
// standard output by default) and a measurement is added to its accumulator at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trl {

// Where the library's lines go: called with each piece of text as it is printed (a whole line
// with its newline, as the method prints them). An empty function discards them.
using LineSink = std::function<void(std::string_view)>;

// Writes the text on standard output (the default sink).
void standardOutputLines(std::string_view text);

}  // namespace trl

namespace trl::gpu {

// Sends the lines of the calling thread (printed at once or replayed from its records) to
// `sink` for the object's lifetime. Per thread, like the run records: a call installs its
// caller's sink on its own thread, and the lines of work it runs on other threads are kept in
// run records and replayed there. Without one, lines go to standard output.
class ScopedLineSink {
 public:
  explicit ScopedLineSink(const LineSink& sink);
  ~ScopedLineSink();
  ScopedLineSink(const ScopedLineSink&) = delete;
  ScopedLineSink& operator=(const ScopedLineSink&) = delete;

 private:
  const LineSink* previous_;
};

// What one flow computation printed and measured while it ran beside another.
class RunRecord {
 public:
  // Kept for replay: a plain line, or a line showing an accumulator's running total.
  void line(std::string text);
  void total(const char* format, const double& accumulator);
  // A measurement added to `accumulator`, committed by replay.
  void add(double& accumulator, double milliseconds);
  // This run's additions to `accumulator` so far.
  double added(const double& accumulator) const;

  // Prints the kept lines in order, each running total as the accumulator's value plus what
  // this run had added when the line was made, then adds this run's measurements to the
  // accumulators. Records replayed one after another therefore print what the runs would
  // have printed one after another.
  void replay();

 private:
  struct Entry {
    std::string text;                     // a plain line, or the format of a total
    const double* accumulator = nullptr;  // set for a total
    double addedBefore = 0.0;
  };
  std::vector<Entry> entries_;
  std::vector<std::pair<double*, double>> added_;
};

// Makes `record` the calling thread's record for the object's lifetime.
class ScopedRunRecord {
 public:
  explicit ScopedRunRecord(RunRecord& record);
  ~ScopedRunRecord();
  ScopedRunRecord(const ScopedRunRecord&) = delete;
  ScopedRunRecord& operator=(const ScopedRunRecord&) = delete;

 private:
  RunRecord* previous_;
};

// The calling thread's record, or null.
RunRecord* currentRunRecord();

// A progress line: printf-formatted, printed now or kept in the thread's record.
void progressLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A line showing an accumulator's running total: `format` takes one double.
void progressTotal(const char* format, const double& accumulator);

}  // namespace trl::gpu
