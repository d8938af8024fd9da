#include "tools/method_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "device/parallel.h"
#include "driver/trell_option_table.h"
#include "driver/trell_presets.h"

namespace trl::tools {

CLI::Validator finiteNonNegative() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        const double value = std::strtod(text.c_str(), nullptr);
        return std::isfinite(value) && value >= 0 ? ""
                                                  : "must be a finite number >= 0, not " + text;
      },
      ">= 0");
}

CLI::Validator wholeNumber(long long low, long long high) {
  const std::string range = std::to_string(low) + " to " + std::to_string(high);
  return CLI::Validator(
      [low, high, range](std::string& text) -> std::string {
        errno = 0;
        char* end = nullptr;
        const long long value = std::strtoll(text.c_str(), &end, 10);
        if (text.empty() || end == text.c_str() || *end != '\0' || errno == ERANGE || value < low ||
            value > high)
          return "expected a whole number from " + range + ", not " + text;
        return "";
      },
      range);
}

void addThreadsOption(CLI::App& app, int& threads) {
  app.add_option("--threads", threads,
                 "threads to use (default: TRELL_NUM_THREADS, else OMP_NUM_THREADS, else "
                 "every CPU this process may run on)")
      ->check(wholeNumber(1, device::kMaxThreads));
}

namespace {

// A number of the table: ">= low" as finiteNonNegative words it, or strictly inside an open
// range ("eta must lie strictly between 0 and 1, not 1"); a text that is no number is left
// to the conversion, which reports it.
CLI::Validator numberCheck(const MethodOption& option) {
  if (!option.open && option.low == 0 && std::isinf(option.high)) return finiteNonNegative();
  return CLI::Validator(
      [&option](std::string& text) -> std::string {
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        if (end == text.c_str() || *end != '\0') return "";
        if (option.inRange(value, option.high)) return "";
        const bool between = option.open && !std::isinf(option.high);
        return std::string(option.keyword) + " must " + (between ? "lie " : "be ") +
               option.rangeText() + ", not " + text;
      },
      option.rangeText());
}

}  // namespace

void applyPreset(const CLI::App& app, const std::string& preset, FlowOptions& m) {
  FlowOptions chosen = presetOptions(preset);
  // Each option given beside --preset replaces the preset's (a search radius given is then
  // checked against the image, not fitted to it).
  for (const MethodOption& option : kMethodOptions) {
    const CLI::Option* given = app.get_option_no_throw(option.flag);
    if (given && given->count() > 0) option.carry(m, chosen);
  }
  // What no preset sets stays as the tool has it.
  chosen.backward = m.backward;
  chosen.cancel = m.cancel;
  chosen.progress = std::move(m.progress);
  m = std::move(chosen);
}

void addMethodOptions(CLI::App& app, FlowOptions& m) {
  auto preset = std::make_shared<std::string>("method");
  app.add_option("--preset", *preset,
                 "a set of options for a purpose: method (the method as published, the "
                 "default), accurate (the most accurate on real footage and large motion: wide "
                 "search, interpolated matches, refinement), fast (the fastest within 10 % of "
                 "method's error); options given beside it override its own")
      ->check(CLI::IsMember(std::vector<std::string>(kPresetNames.begin(), kPresetNames.end())))
      ->capture_default_str();
  // After parsing: the preset's options, with those given on the command line in their place.
  app.callback([&app, &m, preset] { applyPreset(app, *preset, m); });
  for (const MethodOption& option : kMethodOptions) {
    switch (option.kind) {
      case MethodOption::Kind::Number:
        app.add_option(option.flag, m.*option.number, option.help)
            ->check(numberCheck(option))
            ->capture_default_str();
        break;
      case MethodOption::Kind::WholeNumber:
        app.add_option(option.flag, m.*option.whole, option.help)
            ->check(wholeNumber((long long)option.low, (long long)option.high))
            ->capture_default_str();
        break;
      case MethodOption::Kind::Switch:
        // --refine turns it on, --no-refine (or --refine=false) off, beside a preset too.
        app.add_flag(std::string(option.flag) + ",!" + option.offFlag(), m.*option.onOff,
                     option.help);
        break;
    }
  }
}

}  // namespace trl::tools
