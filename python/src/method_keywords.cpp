/*
 * Turns Python keyword arguments into the library's FlowOptions by walking one option table, and
 * hands that table and the presets back to Python. A call starts from its preset; methodOptions
 * then lays each given keyword over it once valueOf has converted and checked the value. A bound
 * that depends on the image cannot be settled there, so checkImageBounds has to run later, when
 * the size is known and before the computation starts. Values pass to and from the table as
 * doubles whatever their kind, so whole numbers and switches are converted at the edges. Python
 * objects are handled throughout, so callers hold the GIL.
 */
#include "python/src/method_keywords.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "driver/trell_option_table.h"
#include "driver/trell_presets.h"

namespace py = pybind11;

namespace trl::python {
namespace {

using Kind = MethodOption::Kind;

// Python's repr gives the shortest text that reads back as the same value: 0.1 stays "0.1", where
// std::to_string would give "0.100000".
std::string numberText(double value) {
  return py::repr(py::float_(value)).cast<std::string>();
}

// Goes through an integer because std::to_string of the double 640 would read "640.000000".
std::string wholeText(double value) {
  return std::to_string((long long)value);
}

FlowOptions presetNamed(const std::string& name) {
  try {
    return trl::presetOptions(name);
  } catch (const std::invalid_argument& e) {
    throw py::value_error(e.what());
  }
}

// The upper bound is a parameter because checkImageBounds passes the image's side where valueOf
// passes the table's own limit. An infinite one changes the wording, so that no message says
// "between 0 and inf".
[[noreturn]] void outOfRange(const MethodOption& option, const std::string& value, double upper) {
  std::string range;
  if (option.kind == Kind::WholeNumber)
    range = "be between " + wholeText(option.low) + " and " + wholeText(upper);
  else if (option.open && !std::isinf(upper))
    range = "lie " + option.rangeText();
  else if (std::isinf(upper))
    range =
        std::string("be a finite number ") + (option.open ? "> " : ">= ") + numberText(option.low);
  else
    range = "be between " + numberText(option.low) + " and " + numberText(upper);
  throw py::value_error(std::string(option.keyword) + " must " + range + ", not " + value);
}

// The value of a keyword as the table's kind takes it: a number (anything float() takes), a
// whole number (an int or numpy integer: True, 1.5 and "3" are refused) or a switch (its
// truth).
double valueOf(const MethodOption& option, const py::handle value) {
  switch (option.kind) {
    case Kind::Number: {
      double v = 0;
      try {
        v = py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>();
      } catch (const py::error_already_set&) {
        // The repr is cut to 100 bytes, so that a large array passed by mistake does not flood the
        // message.
        throw py::value_error(std::string(option.keyword) + " must be a number, not " +
                              py::repr(value).cast<std::string>().substr(0, 100));
      }
      if (!option.inRange(v, option.high)) outOfRange(option, numberText(v), option.high);
      return v;
    }
    case Kind::WholeNumber: {
      // Python's bool is a subclass of int and would pass the index test below, so both it and
      // numpy's bool are picked out first.
      const bool isBool =
          py::isinstance<py::bool_>(value) ||
          py::module_::import("numpy").attr("bool_").ptr() == value.get_type().ptr();
      if (isBool || !PyIndex_Check(value.ptr()) || PyFloat_Check(value.ptr()))
        throw py::value_error(std::string(option.keyword) + " must be a whole number, not " +
                              py::repr(value).cast<std::string>().substr(0, 100));
      long long v = 0;
      try {
        v = py::int_(py::reinterpret_borrow<py::object>(value)).cast<long long>();
      } catch (const py::cast_error&) {
        v = std::numeric_limits<long long>::max();  // beyond every bound
      }
      // A bound set by the image is checked with the images (checkImageBounds), where the
      // message can name the image's side; beyond the largest image's it is refused here.
      const bool refused = option.boundByImage ? v > (long long)option.high
                                               : !option.inRange(double(v), option.high);
      if (refused) outOfRange(option, std::to_string(v), option.high);
      return double(v);
    }
    case Kind::Switch:
      break;
  }
  return PyObject_IsTrue(value.ptr()) == 1 ? 1.0 : 0.0;
}

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::Number:
      return "number";
    case Kind::WholeNumber:
      return "whole";
    case Kind::Switch:
      break;
  }
  return "switch";
}

}  // namespace

py::list methodOptionTable() {
  py::list rows;
  for (const MethodOption& option : kMethodOptions) {
    py::dict row;
    row["keyword"] = option.keyword;
    row["flag"] = option.flag;
    row["kind"] = kindName(option.kind);
    row["low"] = option.low;
    row["high"] = option.high;
    row["open"] = option.open;
    row["bound_by_image"] = option.boundByImage;
    row["range"] = option.rangeText();
    row["help"] = option.help;
    rows.append(row);
  }
  return rows;
}

py::dict presetKeywords(const std::string& name) {
  const FlowOptions o = presetNamed(name);
  py::dict d;
  for (const MethodOption& option : kMethodOptions) {
    const double value = option.valueIn(o);
    switch (option.kind) {
      case Kind::Number:
        // Narrowed to single precision and widened again, so 0.1 reaches Python as
        // 0.10000000149011612.
        d[option.keyword] = py::float_(double(float(value)));
        break;
      case Kind::WholeNumber:
        d[option.keyword] = py::int_((long long)value);
        break;
      case Kind::Switch:
        d[option.keyword] = py::bool_(value != 0.0);
        break;
    }
  }
  d["fit_search_radius"] = o.fitSearchRadius;
  return d;
}

FlowOptions methodOptions(const std::string& preset, const py::dict& given) {
  // The preset gives every option whose keyword was not given.
  FlowOptions options = presetNamed(preset);
  for (const auto& [key, value] : given) {
    // The lookup comes before the None test, so a misspelt keyword is a TypeError even when its
    // value is None.
    const MethodOption* option = methodOptionNamed(py::str(key).cast<std::string>());
    if (option == nullptr)
      throw py::type_error("unexpected method keyword " + py::repr(key).cast<std::string>());
    if (!value.is_none()) option->setIn(options, valueOf(*option, value));
  }
  return options;
}

void checkImageBounds(const FlowOptions& options, int width, int height) {
  const FlowOptions method;
  for (const MethodOption& option : kMethodOptions) {
    if (!option.boundByImage || (option.presetValue && options.*option.presetValue)) continue;
    const double value = option.valueIn(options);
    // The method's own value is accepted at every size.
    if (value == option.valueIn(method)) continue;
    // For 640 x 480 images the side is 640, so a given 700 is refused with 640 named as the upper
    // bound.
    const int side = std::max(width, height);
    if (!option.inRange(value, side)) outOfRange(option, wholeText(value), side);
  }
}

}  // namespace trl::python
