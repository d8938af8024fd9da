/*
 * Copies pixel and flow data between strided numpy memory and planar tensors, so that neither side
 * keeps a pointer into the other. On the way in, the object becomes a native-endian array, its
 * shape, dtype and size are checked, and only then is a tensor allocated and filled by a copy that
 * also counts NaN and infinite values; those counts decide last whether the input is refused. On
 * the way out, a fresh array is written with the channels interleaved. The conversions keep no
 * state between calls, but they handle Python objects, so the caller must hold the GIL.
 */
#include "python/src/arrays.h"

#include <cmath>
#include <cstring>
#include <string>

#include "driver/trell.h"

namespace py = pybind11;

namespace trl::python {
namespace {

enum class Element { UInt8, Float32, Float64 };

std::string dtypeName(const py::array& array) {
  return py::str(array.attr("dtype")).cast<std::string>();
}

// The array behind `object` (lists and other array-likes are converted), in
// native byte order.
py::array asArray(py::handle object, const char* name) {
  py::array array = py::array::ensure(object);
  // On failure ensure() clears Python's own error and returns a null array, so without this test
  // the next attribute access would work on nothing.
  if (!array) throw py::value_error(std::string(name) + " must be a numpy array");
  const py::object dtype = array.attr("dtype");
  // copyPlanar reinterprets raw bytes, so a big-endian float32 array on a little-endian machine
  // would be read as quite different numbers without this converted copy.
  if (!dtype.attr("isnative").cast<bool>())
    array = array.attr("astype")(dtype.attr("newbyteorder")("="));
  return array;
}

Element elementOf(const py::array& array, const char* name, bool bytesAllowed) {
  // Asked of the dtype object in Python: the descriptor's C layout differs between numpy 1 and 2.
  const py::object dtype = array.attr("dtype");
  const std::string kind = dtype.attr("kind").cast<std::string>();
  const auto size = dtype.attr("itemsize").cast<py::ssize_t>();
  // Kind and item size together select the type. A nested list of Python ints arrives as signed
  // integers, kind "i", and ends in the error below, while a list of Python floats arrives as
  // float64 and passes.
  if (bytesAllowed && kind == "u" && size == 1) return Element::UInt8;
  if (kind == "f" && size == 4) return Element::Float32;
  if (kind == "f" && size == 8) return Element::Float64;
  throw py::value_error(std::string(name) + " must be " +
                        (bytesAllowed ? "uint8, float32 or float64" : "float32 or float64") +
                        ", not " + dtypeName(array));
}

struct Counts {
  long long nan = 0, infinite = 0;
};

// out(x, y, c) := array[y, x, c] for the tensor's channels; a two-dimensional
// array, or one of a single channel, feeds every channel from its one plane. Reads through the
// strides, so any layout (views, negative steps, Fortran order) is taken as it is.
template <class T>
Counts copyPlanar(const py::array& array, CTensor<float>& out) {
  // Numpy strides count bytes, hence the char pointer. For a packed float32 array five pixels wide
  // with three channels they are 60, 12 and 4, so element [1, 2, 1] lies at 60 + 24 + 4 = 88.
  const char* base = static_cast<const char*>(array.data());
  const py::ssize_t strideY = array.strides(0), strideX = array.strides(1);
  // A step of zero makes every output channel reread the same plane. When the array has several
  // channels, the caller must already have matched shape(2) to out.zSize(), or the loop would run
  // past the last channel or leave some out.
  const py::ssize_t strideC = array.ndim() == 3 && array.shape(2) > 1 ? array.strides(2) : 0;
  Counts counts;
  for (int c = 0; c < out.zSize(); ++c)
    for (int y = 0; y < out.ySize(); ++y) {
      const char* row = base + y * strideY + c * strideC;
      for (int x = 0; x < out.xSize(); ++x) {
        T value;
        // A view may place elements at addresses that are not aligned for T, where dereferencing a
        // T pointer would be undefined; memcpy has no such requirement.
        std::memcpy(&value, row + x * strideX, sizeof value);
        const float f = static_cast<float>(value);
        // Tested after the narrowing to float: a float64 of 1e39 is finite in the array but
        // becomes infinite in the tensor, and it has to be counted as such.
        counts.nan += std::isnan(f);
        counts.infinite += std::isinf(f);
        out(x, y, c) = f;
      }
    }
  return counts;
}

Counts copyPlanar(Element element, const py::array& array, CTensor<float>& out) {
  switch (element) {
    case Element::UInt8:
      return copyPlanar<std::uint8_t>(array, out);
    case Element::Float32:
      return copyPlanar<float>(array, out);
    case Element::Float64:
      break;
  }
  return copyPlanar<double>(array, out);
}

}  // namespace

std::string shapeText(const py::array& array) {
  return py::repr(array.attr("shape")).cast<std::string>();
}

CTensor<float> imageFromArray(py::handle object, const char* name) {
  const py::array array = asArray(object, name);
  const std::string who(name);
  if (array.ndim() != 2 && array.ndim() != 3)
    throw py::value_error(who + " must be an H x W x 3 colour or an H x W grey array, not one " +
                          "of shape " + shapeText(array));
  if (array.ndim() == 3 && array.shape(2) != 3 && array.shape(2) != 1)
    throw py::value_error(who + " has " + std::to_string(array.shape(2)) +
                          " channels: colour images need 3 (H x W x 3), grey ones 1 or none " +
                          "(H x W x 1, H x W)");
  const Element element = elementOf(array, name, true);
  const py::ssize_t height = array.shape(0), width = array.shape(1);
  if (height < kMinimumImageSide || width < kMinimumImageSide)
    throw py::value_error(who + " of " + std::to_string(height) + " x " + std::to_string(width) +
                          " pixels is too small: both sides need at least " +
                          std::to_string(kMinimumImageSide) + " pixels");
  // The entry's own limits, checked here so that the message speaks of the array's shape.
  if (height > kMaximumImageSide || width > kMaximumImageSide ||
      height * width > kMaximumImagePixels)
    throw py::value_error(who + " of " + std::to_string(height) + " x " + std::to_string(width) +
                          " pixels is too large: at most " + std::to_string(kMaximumImageSide) +
                          " pixels a side and " + std::to_string(kMaximumImagePixels) +
                          " pixels in all");
  // Numpy's shape lists rows first and the tensor takes its width first, so a 480 x 640 array
  // becomes a (640, 480, 3) tensor.
  CTensor<float> image(static_cast<int>(width), static_cast<int>(height), 3);
  const Counts counts = copyPlanar(element, array, image);
  if (counts.nan || counts.infinite)
    throw py::value_error(who + " holds NaN or infinite values (" + std::to_string(counts.nan) +
                          " NaN, " + std::to_string(counts.infinite) + " infinite)");
  return image;
}

CTensor<float> flowFromArray(py::handle object, const char* name, FlowValues allowed) {
  const py::array array = asArray(object, name);
  const std::string who(name);
  if (array.ndim() != 3 || array.shape(2) != 2)
    throw py::value_error(who + " must be an H x W x 2 flow field, not an array of shape " +
                          shapeText(array));
  const Element element = elementOf(array, name, false);
  const py::ssize_t height = array.shape(0), width = array.shape(1);
  if (height == 0 || width == 0) throw py::value_error(who + " is empty: " + shapeText(array));
  // The container's limit: 2 * width * height elements must stay below 2^31.
  if (height * width >= (py::ssize_t{1} << 30))
    throw py::value_error(who + " of shape " + shapeText(array) + " is too large");
  // Both sides are at least 1 and their product is below 2^30, so each side alone is below 2^30 as
  // well and the casts to int lose nothing.
  CTensor<float> flow(static_cast<int>(width), static_cast<int>(height), 2);
  const Counts counts = copyPlanar(element, array, flow);
  // NaN is refused in both stricter modes, infinities only in Finite; Any skips both tests and
  // hands the values on as they are.
  if (allowed != FlowValues::Any && counts.nan)
    throw py::value_error(who + " holds " + std::to_string(counts.nan) + " NaN values");
  if (allowed == FlowValues::Finite && counts.infinite)
    throw py::value_error(who + " holds " + std::to_string(counts.infinite) + " infinite values");
  return flow;
}

py::array_t<float> arrayFromTensor(const CTensor<float>& tensor) {
  const int width = tensor.xSize(), height = tensor.ySize(), channels = tensor.zSize();
  py::array_t<float> array({py::ssize_t{height}, py::ssize_t{width}, py::ssize_t{channels}});
  // A newly created array is contiguous in C order, so one running pointer is enough as long as
  // the loops nest as y, x, c. At width 640 with three channels, element [1, 2, 1] is number (640
  // + 2) * 3 + 1 = 1927.
  float* out = array.mutable_data();
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c) *out++ = tensor(x, y, c);
  return array;
}

py::array_t<std::uint8_t> byteArrayFromTensor(const CTensor<float>& tensor) {
  const int width = tensor.xSize(), height = tensor.ySize(), channels = tensor.zSize();
  py::array_t<std::uint8_t> array({py::ssize_t{height}, py::ssize_t{width}, py::ssize_t{channels}});
  std::uint8_t* out = array.mutable_data();
  // The cast drops fractions, so 7.9 would become 7, and its result is undefined for values that
  // do not fit a byte. Rounding and clamping are therefore the caller's duty.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c) *out++ = static_cast<std::uint8_t>(tensor(x, y, c));
  return array;
}

}  // namespace trl::python
