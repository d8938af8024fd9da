// The method's option table: every row names its member and its range once, and what the
// rows say holds for FlowOptions (a number is checked as the float the call gets).
#include "driver/trell_option_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

namespace {

using trl::FlowOptions;
using trl::kMethodOptions;
using trl::MethodOption;

TEST(MethodOptionTable, EveryRowIsFoundByItsNamesAndSetsItsOwnMember) {
  std::set<std::string> names;
  for (const MethodOption& option : kMethodOptions) {
    SCOPED_TRACE(option.keyword);
    EXPECT_TRUE(names.insert(option.keyword).second);
    EXPECT_TRUE(names.insert(option.flag).second);
    EXPECT_EQ(trl::methodOptionNamed(option.keyword), &option);
    EXPECT_EQ(trl::methodOptionNamed(option.flag), &option);
    const int members =
        (option.number != nullptr) + (option.whole != nullptr) + (option.onOff != nullptr);
    EXPECT_EQ(members, 1);
    // A value in range lands in the row's member and nowhere else.
    const double value = option.kind == MethodOption::Kind::Switch ? 1.0 : option.low + 1.0 / 4;
    const double set = option.kind == MethodOption::Kind::WholeNumber ? option.low + 1 : value;
    FlowOptions o;
    o.fitSearchRadius = true;
    option.setIn(o, set);
    EXPECT_EQ(option.valueIn(o), set);
    for (const MethodOption& other : kMethodOptions) {
      if (&other != &option) {
        EXPECT_EQ(other.valueIn(o), other.valueIn(FlowOptions{})) << other.keyword;
      }
    }
    // A value given is the caller's, not a preset's to fit.
    EXPECT_EQ(o.fitSearchRadius, option.presetValue == nullptr);
  }
  EXPECT_EQ(trl::methodOptionNamed("outer"), nullptr);
}

TEST(MethodOptionTable, RangesInWordsAndValues) {
  struct Case {
    const char* name;
    double value;
    bool accepted;
  } cases[] = {
      {"sigma", 0.0, true},
      {"sigma", -1e-9, false},
      {"alpha", NAN, false},
      {"gamma", 1e40, false},  // beyond float
      {"eta", 0.5, true},
      {"eta", 1.0, false},
      {"eta", 0.99999999, false},
      {"eta", 0.0, false},
      {"outer_iterations", 1000, true},
      {"outer_iterations", 0, false},
      {"inner_iterations", 10001, false},
  };
  for (const Case& c : cases) {
    const MethodOption* option = trl::methodOptionNamed(c.name);
    ASSERT_NE(option, nullptr);
    EXPECT_EQ(option->inRange(c.value, option->high), c.accepted) << c.name << " " << c.value;
  }
  EXPECT_EQ(trl::methodOptionNamed("sigma")->rangeText(), ">= 0");
  EXPECT_EQ(trl::methodOptionNamed("eta")->rangeText(), "strictly between 0 and 1");
  EXPECT_EQ(trl::methodOptionNamed("--inner")->rangeText(), "1 to 10000");
  EXPECT_EQ(trl::methodOptionNamed("search_radius")->rangeText(), "8 to the larger image side");
  const MethodOption& radius = *trl::methodOptionNamed("search_radius");
  EXPECT_TRUE(radius.inRange(40, 40));
  EXPECT_FALSE(radius.inRange(41, 40));
}

}  // namespace
