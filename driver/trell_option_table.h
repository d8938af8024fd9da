// The method's options as one table: for each, its name on the command line and as a Python
// keyword, the member of FlowOptions it sets, the values it accepts and one line of help. The
// tools' options, trell.flow's and trell.track's keywords (with their checks and docstrings)
// and trell-batch's options are all made from this table, so that a new option is one new row.
#pragma once

#include <array>
#include <string>

#include "driver/trell_options.h"

namespace trl {

struct MethodOption {
  enum class Kind {
    Number,       // a finite float in [low, high] (in (low, high) when `open`)
    WholeNumber,  // an int in [low, high]
    Switch,       // on or off
  };
  const char* keyword;  // trell.flow's keyword, e.g. "outer_iterations"
  const char* flag;     // the tools' option, e.g. "--outer"
  Kind kind;
  // The member set, the one of the option's kind.
  float FlowOptions::*number = nullptr;
  int FlowOptions::*whole = nullptr;
  bool FlowOptions::*onOff = nullptr;
  double low = 0, high = 0;
  bool open = false;
  // The upper bound is the larger image side (high: the largest side any image has), checked
  // once the images are known.
  bool boundByImage = false;
  // Set to false when the option is given: the member that says its value is a preset's own,
  // to be fitted to the image (the search radius).
  bool FlowOptions::*presetValue = nullptr;
  const char* help;

  // The value in `o` as a double (a switch as 0 or 1).
  double valueIn(const FlowOptions& o) const;
  // Sets the member to `value` (in range; a whole number for WholeNumber) and clears
  // presetValue, as an option given does.
  void setIn(FlowOptions& o, double value) const;
  // Carries this option's value from `given` over to `o`, presetValue included.
  void carry(const FlowOptions& given, FlowOptions& o) const;
  // A switch's flag that turns it off: "--no-refine" for "--refine".
  std::string offFlag() const;
  // The accepted values in words: ">= 0", "> 0", "strictly between 0 and 1", "1 to 1000".
  std::string rangeText() const;
  // Whether value lies in the range with `upper` as its upper bound (high, or for
  // boundByImage the larger image side); a Number as the float the call would get.
  bool inRange(double value, double upper) const;
};

// The rows, in the order the help texts list them.
extern const std::array<MethodOption, 15> kMethodOptions;

// The row of a keyword or a flag, or nullptr.
const MethodOption* methodOptionNamed(const std::string& keywordOrFlag);

}  // namespace trl
