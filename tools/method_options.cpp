#include "tools/method_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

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

void addMethodOptions(CLI::App& app, FlowOptions& m) {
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
}

}  // namespace trl::tools
