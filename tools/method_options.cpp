#include "tools/method_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "driver/trell_presets.h"

#include "device/parallel.h"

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

// The options that a preset sets, by their name on the command line, each with how its value
// is carried over: one given beside --preset replaces the preset's.
using Carry = void (*)(const FlowOptions& given, FlowOptions& preset);
const std::pair<const char*, Carry> kPresetMembers[] = {
    {"--sigma", [](const FlowOptions& g, FlowOptions& p) { p.sigma = g.sigma; }},
    {"--alpha", [](const FlowOptions& g, FlowOptions& p) { p.alpha = g.alpha; }},
    {"--beta", [](const FlowOptions& g, FlowOptions& p) { p.beta = g.beta; }},
    {"--gamma", [](const FlowOptions& g, FlowOptions& p) { p.gamma = g.gamma; }},
    {"--eta", [](const FlowOptions& g, FlowOptions& p) { p.eta = g.eta; }},
    {"--outer",
     [](const FlowOptions& g, FlowOptions& p) { p.outerIterations = g.outerIterations; }},
    {"--inner",
     [](const FlowOptions& g, FlowOptions& p) { p.innerIterations = g.innerIterations; }},
    {"--refine", [](const FlowOptions& g, FlowOptions& p) { p.refine = g.refine; }},
    {"--interpolate", [](const FlowOptions& g, FlowOptions& p) { p.interpolate = g.interpolate; }},
    // A radius given is checked against the image, not fitted to it.
    {"--search-radius",
     [](const FlowOptions& g, FlowOptions& p) {
       p.searchRadius = g.searchRadius;
       p.fitSearchRadius = g.fitSearchRadius;
     }},
};

}  // namespace

void applyPreset(const CLI::App& app, const std::string& preset, FlowOptions& m) {
  FlowOptions chosen = presetOptions(preset);
  for (const auto& [name, carry] : kPresetMembers) {
    const CLI::Option* option = app.get_option_no_throw(name);
    if (option && option->count() > 0) carry(m, chosen);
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
  app.add_option("--sigma", m.sigma, "pre-smoothing of both images, pixels (0: none)")
      ->check(finiteNonNegative())
      ->capture_default_str();
  app.add_option("--alpha", m.alpha, "smoothness weight")
      ->check(finiteNonNegative())
      ->capture_default_str();
  app.add_option("--beta", m.beta, "weight of the descriptor matches")
      ->check(finiteNonNegative())
      ->capture_default_str();
  app.add_option("--gamma", m.gamma, "weight of gradient constancy")
      ->check(finiteNonNegative())
      ->capture_default_str();
  app.add_option("--eta", m.eta, "scale factor between pyramid levels, strictly between 0 and 1")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            char* end = nullptr;
            const float eta = std::strtof(text.c_str(), &end);
            if (end == text.c_str() || *end != '\0') return "";  // the conversion reports it
            return eta > 0 && eta < 1 ? "" : "eta must lie strictly between 0 and 1, not " + text;
          },
          "(0, 1)"))
      ->capture_default_str();
  app.add_option("--outer", m.outerIterations, "fixed-point iterations per pyramid level")
      ->check(CLI::Range(1, 1000))
      ->capture_default_str();
  app.add_option("--inner", m.innerIterations, "linear-solver iterations per fixed-point iteration")
      ->check(CLI::Range(1, 10000))
      ->capture_default_str();
  app.add_option("--search-radius", m.searchRadius,
                 "descriptor matches are searched up to this many pixels away on each axis, 8 "
                 "to the larger image side; raise it for motion above about 60 px. Beyond 80 "
                 "the search runs coarse to fine beside the usual window: at 640x480 radius 320 "
                 "takes about 1.6x the matching time of 80 and 1.3x the whole run on one core")
      ->check(wholeNumber(kMinimumSearchRadius, kMaxImageSideForRadius))
      ->capture_default_str();
  app.add_flag("--refine", m.refine,
               "refine the flow after the method, for real footage: weakly textured and slanted "
               "surfaces, motion boundaries along image edges; about 20 % more time");
  app.add_flag("--interpolate", m.interpolate,
               "also interpolate each direction's descriptor matches edge-aware and keep per "
               "pixel whichever of that and the method's flow warps closer (--refine then "
               "starts from it): for large motion over whole surfaces");
}

}  // namespace trl::tools
