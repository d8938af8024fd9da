// Conversions between numpy arrays (H x W x C, any strides) and the library's
// planar CTensor<float>, with the checks that turn bad input into ValueError
// (pybind11::value_error) before the library sees it.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

#include "containers/CTensor.h"

namespace trl::python {

// An image: H x W x 3, or H x W or H x W x 1 grey (expanded to three equal channels), of
// uint8, float32 or float64, every value finite. Returns W x H x 3.
CTensor<float> imageFromArray(pybind11::handle object, const char* name);

// What a flow field argument may hold besides finite numbers.
enum class FlowValues {
  Any,           // NaN and infinities too
  FiniteOrHuge,  // no NaN; infinities allowed (they mark unknown vectors)
  Finite,        // finite numbers only
};

// A flow field: H x W x 2 (channel 0 horizontal) of float32 or float64, not
// empty. Returns W x H x 2.
CTensor<float> flowFromArray(pybind11::handle object, const char* name, FlowValues allowed);

// H x W x zSize float32 arrays (C order) holding a tensor's channels interleaved.
pybind11::array_t<float> arrayFromTensor(const CTensor<float>& tensor);

// H x W x 3 uint8 array of a tensor whose values are whole numbers 0..255.
pybind11::array_t<std::uint8_t> byteArrayFromTensor(const CTensor<float>& tensor);

// "(480, 640, 3)": a shape as Python prints it.
std::string shapeText(const pybind11::array& array);

}  // namespace trl::python
