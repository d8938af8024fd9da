#include "tools/method_options.h"

#include <cmath>
#include <cstdlib>
#include <string>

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
  app.add_flag("--refine", m.refine,
               "refine the flow after the method, for real footage: weakly textured and slanted "
               "surfaces, motion boundaries along image edges; about 20 % more time");
  app.add_flag("--interpolate", m.interpolate,
               "start each direction from its descriptor matches interpolated edge-aware into a "
               "dense field instead of the method's coarse-to-fine solve (with --refine the "
               "refinement starts from it): for large motion over whole surfaces");
}

}  // namespace trl::tools
