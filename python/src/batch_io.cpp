// trell._batchio: the image files of trell.batch through the command-line tools' own codecs,
// so that a batch run reads a pair exactly as trell-flow does and writes its colour images
// the same way.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl/filesystem.h>

#include <filesystem>

#include "io/image_io.h"
#include "python/src/arrays.h"

namespace py = pybind11;

namespace {

py::array_t<float> loadImage(const std::filesystem::path& path) {
  CTensor<float> image;
  {
    py::gil_scoped_release release;
    try {
      image = trl::tools::loadImage(path.string());
    } catch (const trl::tools::FileError& error) {
      py::gil_scoped_acquire acquire;
      throw py::value_error(error.what());
    }
  }
  return trl::python::arrayFromTensor(image);
}

void writePng(const std::filesystem::path& path, const py::object& array) {
  const CTensor<float> image = trl::python::imageFromArray(array, "image");
  try {
    trl::tools::writePng(image, path.string());
  } catch (const trl::tools::FileError& error) {
    PyErr_SetString(PyExc_OSError, error.what());
    throw py::error_already_set();
  }
}

}  // namespace

PYBIND11_MODULE(_batchio, m) {
  m.doc() = "Image files for trell.batch, read and written by the command-line tools' codecs.";
  m.def("load_image", &loadImage, py::arg("path"),
        "Read a PNG, JPEG or Netpbm image into a float32 H x W x 3 array in 0-255 (grey\n"
        "expanded, alpha dropped), as trell-flow reads it. Raises ValueError with a message\n"
        "that names the file when it cannot be read or is not a valid image.");
  m.def("write_png", &writePng, py::arg("path"), py::arg("image"),
        "Write an H x W x 3 image (uint8, or float in 0-255) as an 8-bit RGB PNG, under a\n"
        "temporary name and renamed. Raises OSError when writing fails.");
}
