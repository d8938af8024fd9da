// Progress lines printed at once or kept per run and replayed in order.
#include "gpu/OpticalFlowGPU_progress.h"

#include <cstdarg>
#include <cstdio>

namespace trl::gpu {
namespace {

// Each thread has its own record; null means lines are printed at once.
thread_local RunRecord* current = nullptr;
// Null and an empty function differ: null selects standard output, an empty function discards the
// text.
thread_local const LineSink* currentSink = nullptr;  // null: standard output

void emit(std::string_view text) {
  if (currentSink == nullptr)
    standardOutputLines(text);
  else if (*currentSink)
    (*currentSink)(text);
}

// printf of one double, as a string.
std::string formattedTotal(const char* format, double value) {
  // The first call only measures; the extra byte holds the terminator, which the resize then
  // drops.
  const int length = std::snprintf(nullptr, 0, format, value);
  if (length <= 0) return {};
  std::string text(size_t(length) + 1, '\0');
  std::snprintf(text.data(), text.size(), format, value);
  text.resize(size_t(length));
  return text;
}

// Formatting consumes a va_list, so the measuring pass works on a copy.
std::string formatted(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length <= 0) return {};
  std::string text(size_t(length) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(size_t(length));
  return text;
}

}  // namespace

void RunRecord::line(std::string text) {
  entries_.push_back(Entry{std::move(text), nullptr, 0.0});
}

// Stores the accumulator's address, so it must still exist at replay, when its value is read.
void RunRecord::total(const char* format, const double& accumulator) {
  entries_.push_back(Entry{format, &accumulator, added(accumulator)});
}

// Keeps one sum per accumulator, matched by address.
void RunRecord::add(double& accumulator, double milliseconds) {
  for (auto& [target, sum] : added_)
    if (target == &accumulator) {
      sum += milliseconds;
      return;
    }
  added_.emplace_back(&accumulator, milliseconds);
}

double RunRecord::added(const double& accumulator) const {
  for (const auto& [target, sum] : added_)
    if (target == &accumulator) return sum;
  return 0.0;
}

// If the accumulator holds 100 and this run added 5 before the line and 3 after, the line shows
// 105 and the accumulator ends at 108.
void RunRecord::replay() {
  for (const Entry& e : entries_) {
    if (e.accumulator)
      emit(formattedTotal(e.text.c_str(), *e.accumulator + e.addedBefore));
    else
      emit(e.text);
  }
  // Committed after the printing, since addedBefore already includes this run's share and would
  // otherwise count twice.
  for (auto& [target, sum] : added_) *target += sum;
  entries_.clear();
  added_.clear();
}

ScopedRunRecord::ScopedRunRecord(RunRecord& record) : previous_(current) {
  current = &record;
}

// Restoring the previous record lets scopes nest, provided they end in reverse order on the same
// thread.
ScopedRunRecord::~ScopedRunRecord() {
  current = previous_;
}

RunRecord* currentRunRecord() {
  return current;
}

void progressLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = formatted(format, args);
  va_end(args);
  if (current)
    current->line(std::move(text));
  else
    emit(text);
}

void progressTotal(const char* format, const double& accumulator) {
  if (current)
    current->total(format, accumulator);
  else
    emit(formattedTotal(format, accumulator));
}

// Only the address is kept, so the sink must outlive this object.
ScopedLineSink::ScopedLineSink(const LineSink& sink) : previous_(currentSink) {
  currentSink = &sink;
}

ScopedLineSink::~ScopedLineSink() {
  currentSink = previous_;
}

}  // namespace trl::gpu

void trl::standardOutputLines(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}
