// The method's options of trell-flow and trell-track: without options the library's defaults
// stay as they are (refinement off), and every option lands in its member of FlowOptions.
#include "tools/method_options.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>

#include "driver/trell_option_table.h"
#include "driver/trell_presets.h"

namespace trl::tools {
namespace {

FlowOptions parsed(const std::string& commandLine) {
  CLI::App app{"", "tool"};
  FlowOptions m;
  addMethodOptions(app, m);
  app.parse(commandLine, false);
  return m;
}

bool sameOptions(const FlowOptions& a, const FlowOptions& b) {
  return a.sigma == b.sigma && a.alpha == b.alpha && a.beta == b.beta && a.gamma == b.gamma &&
         a.eta == b.eta && a.outerIterations == b.outerIterations &&
         a.innerIterations == b.innerIterations && a.searchRadius == b.searchRadius &&
         a.fitSearchRadius == b.fitSearchRadius && a.refine == b.refine &&
         a.interpolate == b.interpolate && a.keypoints == b.keypoints &&
         a.denseMatches == b.denseMatches && a.refineZeta == b.refineZeta &&
         a.preferInterpolated == b.preferInterpolated && a.refineSideBySide == b.refineSideBySide &&
         a.backward == b.backward;
}

TEST(MethodOptions, NoneKeepTheDefaultsAndEachSetsItsMember) {
  const FlowOptions defaults;
  const FlowOptions none = parsed("");
  EXPECT_EQ(none.sigma, defaults.sigma);
  EXPECT_EQ(none.alpha, defaults.alpha);
  EXPECT_EQ(none.beta, defaults.beta);
  EXPECT_EQ(none.gamma, defaults.gamma);
  EXPECT_EQ(none.eta, defaults.eta);
  EXPECT_EQ(none.outerIterations, defaults.outerIterations);
  EXPECT_EQ(none.innerIterations, defaults.innerIterations);
  EXPECT_FALSE(none.refine);

  const FlowOptions all =
      parsed("--sigma 0.5 --alpha 12 --beta 40 --gamma 2 --eta 0.8 --outer 3 --inner 7 --refine");
  EXPECT_EQ(all.sigma, 0.5f);
  EXPECT_EQ(all.alpha, 12.0f);
  EXPECT_EQ(all.beta, 40.0f);
  EXPECT_EQ(all.gamma, 2.0f);
  EXPECT_EQ(all.eta, 0.8f);
  EXPECT_EQ(all.outerIterations, 3);
  EXPECT_EQ(all.innerIterations, 7);
  EXPECT_TRUE(all.refine);
  // The refinement alone leaves the method's parameters as they are.
  const FlowOptions refineOnly = parsed("--refine");
  EXPECT_TRUE(refineOnly.refine);
  EXPECT_EQ(refineOnly.alpha, defaults.alpha);
  EXPECT_EQ(refineOnly.outerIterations, defaults.outerIterations);

  // A flag, not an option with a value: what follows it is an argument of its own.
  EXPECT_THROW(parsed("--refine 1"), CLI::ExtrasError);
}

TEST(MethodOptions, APresetGivesItsOptionsAndThoseGivenBesideItOverrideThem) {
  for (const std::string_view name : kPresetNames)
    EXPECT_TRUE(sameOptions(parsed("--preset " + std::string(name)), presetOptions(name))) << name;
  EXPECT_TRUE(sameOptions(parsed(""), presetOptions("method")));

  FlowOptions expected = presetOptions("accurate");
  expected.refine = false;
  expected.outerIterations = 7;
  EXPECT_TRUE(sameOptions(parsed("--preset accurate --refine=false --outer 7"), expected));
  // A radius given is checked against the images, not fitted to them.
  expected = presetOptions("accurate");
  expected.searchRadius = 120;
  expected.fitSearchRadius = false;
  EXPECT_TRUE(sameOptions(parsed("--search-radius 120 --preset accurate"), expected));
  // An option given with the preset's own value is still the one given.
  expected = presetOptions("fast");
  expected.outerIterations = kDefaultOuterIterations;
  EXPECT_TRUE(sameOptions(parsed("--preset fast --outer 5"), expected));

  EXPECT_THROW(parsed("--preset best"), CLI::ValidationError);
}

// A preset is nothing but values of the table's rows: so every option it sets can be given,
// and overridden, on every tool and Python entry.
TEST(MethodOptions, EveryOptionAPresetSetsHasARow) {
  for (const std::string_view name : kPresetNames) {
    const FlowOptions preset = presetOptions(name);
    FlowOptions rebuilt;
    for (const MethodOption& option : kMethodOptions) option.carry(preset, rebuilt);
    EXPECT_TRUE(sameOptions(rebuilt, preset)) << name;
  }
}

// Every row of the method's table is an option of the tools, with the table's help and range.
TEST(MethodOptions, EveryRowOfTheTableIsAnOptionWithItsHelpAndCheck) {
  for (const MethodOption& option : kMethodOptions) {
    SCOPED_TRACE(option.flag);
    CLI::App app{"", "tool"};
    FlowOptions m;
    addMethodOptions(app, m);
    EXPECT_EQ(app.get_option(option.flag)->get_description(), option.help);
    if (option.kind == MethodOption::Kind::Switch) {
      EXPECT_EQ(option.valueIn(parsed(option.flag)), 1.0);
      // Off again beside every preset, whatever the preset has.
      for (const std::string_view preset : kPresetNames) {
        const std::string with = " --preset " + std::string(preset);
        EXPECT_EQ(option.valueIn(parsed(option.offFlag() + with)), 0.0) << preset;
        EXPECT_EQ(option.valueIn(parsed(std::string(option.flag) + "=false" + with)), 0.0);
        EXPECT_EQ(option.valueIn(parsed(std::string(option.flag) + with)), 1.0);
      }
      continue;
    }
    const bool whole = option.kind == MethodOption::Kind::WholeNumber;
    const std::string inside = whole ? std::to_string((long long)option.low) : "0.5";
    const std::string outside = whole
                                    ? std::to_string((long long)option.low - 1)
                                    : (option.open ? (std::isinf(option.high) ? "0" : "1") : "-1");
    EXPECT_EQ(option.valueIn(parsed(std::string(option.flag) + " " + inside)), std::stod(inside));
    EXPECT_THROW(parsed(std::string(option.flag) + " " + outside), CLI::ValidationError);
  }
}

}  // namespace
}  // namespace trl::tools
