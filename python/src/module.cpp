// The extension module trell._trell: the library's flow computation, .flo
// files, colour coding, error measures and the synthetic scene generator on
// numpy arrays. The package trell re-exports everything defined here.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "device/parallel.h"
#include "driver/trell.h"
#include "driver/trell_options.h"
#include "flow/COpticFlowPart.h"
#include "python/src/arrays.h"
#include "python/src/docstrings.h"
#include "tools/flow_eval.h"
#include "tools/flow_io.h"
#include "tools/image_io.h"
#include "tools/scene.h"
#include "tools/silence.h"

namespace py = pybind11;
namespace fs = std::filesystem;

namespace trl::python {
namespace {

std::string numberText(double value) {
  return py::repr(py::float_(value)).cast<std::string>();
}

// The parameter as the library takes it, after checking that low <= value <= high and that it
// is finite in single precision.
float checkedParameter(const char* name, double value, double low, double high) {
  const float single = static_cast<float>(value);
  if (!std::isfinite(single) || value < low || value > high) {
    const std::string range = std::isinf(high)
                                  ? "a finite number >= " + numberText(low)
                                  : "between " + numberText(low) + " and " + numberText(high);
    throw py::value_error(std::string(name) + " must be " + range + ", not " + numberText(value));
  }
  return single;
}

int checkedCount(const char* name, long long value, int low, int high) {
  if (value < low || value > high)
    throw py::value_error(std::string(name) + " must be between " + std::to_string(low) + " and " +
                          std::to_string(high) + ", not " + std::to_string(value));
  return static_cast<int>(value);
}

// Writes what Python has buffered for standard output, so that it comes out before the library's
// lines (or is not silenced with them). A broken or missing sys.stdout is no reason to stop.
void flushPythonStdout() {
  try {
    const py::object out = py::module_::import("sys").attr("stdout");
    if (!out.is_none()) out.attr("flush")();
  } catch (const py::error_already_set&) {
  }
}

// The library keeps process-wide state for one flow computation at a time (texture references,
// constant tables, timing accumulators), and the silencing of standard output is process-wide
// too: callers from several Python threads take turns here.
std::mutex& flowMutex() {
  static std::mutex mutex;
  return mutex;
}

py::tuple flow(const py::object& image1Array, const py::object& image2Array, double sigma,
               double alpha, double beta, double gamma, double eta, long long outerIterations,
               long long innerIterations, bool quiet, std::optional<long long> threads,
               long long searchRadius) {
  constexpr double kNoLimit = HUGE_VAL;
  // The ranges trell-flow accepts, so that both front ends take the same parameters; a negative
  // sigma, which the library would take for 0, is refused as a likely mistake.
  const float s = checkedParameter("sigma", sigma, 0.0, kNoLimit);
  const float a = checkedParameter("alpha", alpha, 0.0, kNoLimit);
  const float b = checkedParameter("beta", beta, 0.0, kNoLimit);
  const float g = checkedParameter("gamma", gamma, 0.0, kNoLimit);
  const float e = checkedParameter("eta", eta, 0.01, 0.99);
  const int outer = checkedCount("outer_iterations", outerIterations, 1, 1000);
  const int inner = checkedCount("inner_iterations", innerIterations, 1, 10000);
  const int threadCount =
      threads ? checkedCount("threads", *threads, 1, trl::device::kMaxThreads) : 0;

  CTensor<float> image1 = imageFromArray(image1Array, "image1");
  CTensor<float> image2 = imageFromArray(image2Array, "image2");
  if (image1.xSize() != image2.xSize() || image1.ySize() != image2.ySize())
    throw py::value_error("image1 and image2 differ in size: " + std::to_string(image1.ySize()) +
                          " x " + std::to_string(image1.xSize()) + " and " +
                          std::to_string(image2.ySize()) + " x " + std::to_string(image2.xSize()));
  // 8 to the larger image side; the default is the method's window at every size.
  trl::FlowOptions options;
  options.sigma = s;
  options.alpha = a;
  options.beta = b;
  options.gamma = g;
  options.eta = e;
  options.outerIterations = outer;
  options.innerIterations = inner;
  if (searchRadius != options.searchRadius)
    options.searchRadius = checkedCount("search_radius", searchRadius, 8,
                                        std::max(image1.xSize(), image1.ySize()));

  CTensor<float> forward, backward;
  flushPythonStdout();
  {
    py::gil_scoped_release release;
    const std::lock_guard<std::mutex> lock(flowMutex());
    std::optional<trl::device::ScopedThreadCount> threadsForThisCall;
    if (threadCount > 0) threadsForThisCall.emplace(threadCount);
    trl::device::threadCount();  // a bad TRELL_NUM_THREADS is a ValueError before any work
    const tools::SilencedOutput silence(quiet);
    trell(std::move(image1), std::move(image2), forward, backward, options);
    std::fflush(stdout);
  }
  return py::make_tuple(arrayFromTensor(forward), arrayFromTensor(backward));
}

[[noreturn]] void throwOSError(int error, const fs::path& path) {
  errno = error;
  PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
  throw py::error_already_set();
}

py::array_t<float> readFlo(const fs::path& path) {
  // What the operating system refuses is an OSError with its errno (FileNotFoundError,
  // PermissionError, IsADirectoryError); everything the reader finds wrong with the file's
  // contents is a ValueError.
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) throwOSError(errno, path);
  if (S_ISDIR(info.st_mode)) throwOSError(EISDIR, path);
  if (std::FILE* file = std::fopen(path.c_str(), "rb"))
    std::fclose(file);
  else
    throwOSError(errno, path);
  CTensor<float> flow;
  try {
    flow = tools::readFlow(path.string());
  } catch (const tools::FileError& error) {
    throw py::value_error(error.what());
  }
  return arrayFromTensor(flow);
}

void writeFlo(const fs::path& path, const py::object& flowArray) {
  const CTensor<float> flow = flowFromArray(flowArray, "flow", FlowValues::Any);
  flushPythonStdout();
  try {
    tools::writeFlow(flow, path.string());
  } catch (const tools::FileError& error) {
    std::fflush(stdout);
    PyErr_SetString(PyExc_OSError, error.what());
    throw py::error_already_set();
  }
  // The library's writer warns on standard output about a name without ".flo".
  std::fflush(stdout);
}

// Length of the longest known, finite vector; 1 for a field without motion.
float largestMotion(const CTensor<float>& flow) {
  double largest = 0;
  for (int i = 0; i < flow.planeSize(); ++i) {
    const float u = flow.plane(0)[i], v = flow.plane(1)[i];
    if (tools::isUnknownFlow(u, v)) continue;
    const double length = std::hypot(double{u}, double{v});
    if (std::isfinite(length) && length > largest) largest = length;
  }
  return largest > 0 ? static_cast<float>(largest) : 1.0f;
}

py::array_t<std::uint8_t> flowToColor(const py::object& flowArray,
                                      std::optional<double> maxMotion) {
  CTensor<float> flow = flowFromArray(flowArray, "flow", FlowValues::Any);
  float scale;
  if (maxMotion) {
    scale = static_cast<float>(*maxMotion);
    if (!(scale > 0) || !std::isfinite(scale))
      throw py::value_error("max_motion must be a finite number > 0, not " +
                            numberText(*maxMotion));
  } else {
    scale = largestMotion(flow);
  }
  CTensor<float> image;
  COpticFlow::flowToImage(flow, image, scale);
  return byteArrayFromTensor(image);
}

// "(480, 640, 2)", as the array's shape reads in Python.
std::string fieldShape(const CTensor<float>& field) {
  return "(" + std::to_string(field.ySize()) + ", " + std::to_string(field.xSize()) + ", " +
         std::to_string(field.zSize()) + ")";
}

tools::FlowErrors errorsOf(const py::object& flowArray, const py::object& referenceArray) {
  const CTensor<float> flow = flowFromArray(flowArray, "flow", FlowValues::Finite);
  const CTensor<float> reference =
      flowFromArray(referenceArray, "reference", FlowValues::FiniteOrHuge);
  if (flow.xSize() != reference.xSize() || flow.ySize() != reference.ySize())
    throw py::value_error("flow and reference differ in shape: " + fieldShape(flow) + " and " +
                          fieldShape(reference));
  return tools::evaluateFlow(flow, reference);
}

py::tuple syntheticScene(long long width, long long height, long long seed) {
  for (const auto& [name, side] : {std::pair{"width", width}, std::pair{"height", height}})
    checkedCount(name, side, 1, tools::kMaxImageSide);
  if (width * height > tools::kMaxImagePixels)
    throw py::value_error("a scene of " + std::to_string(height) + " x " + std::to_string(width) +
                          " pixels is too large: at most " +
                          std::to_string(tools::kMaxImagePixels) + " pixels in all");
  if (seed < 0) throw py::value_error("seed must be >= 0, not " + std::to_string(seed));
  tools::SceneOptions options;
  options.width = static_cast<int>(width);
  options.height = static_cast<int>(height);
  options.seed = static_cast<std::uint64_t>(seed);
  const tools::Scene scene = tools::makeScene(options);
  return py::make_tuple(arrayFromTensor(scene.image1), arrayFromTensor(scene.image2),
                        arrayFromTensor(scene.flow));
}

}  // namespace
}  // namespace trl::python

PYBIND11_MODULE(_trell, m) {
  using namespace trl::python;
  namespace doc = trl::python::doc;
  m.doc() = doc::kModule;
  m.attr("__version__") = TRELL_VERSION;

  m.def("flow", &flow, doc::kFlow, py::arg("image1"), py::arg("image2"), py::kw_only(),
        py::arg("sigma") = double{trl::kDefaultSigma},
        py::arg("alpha") = double{trl::kDefaultAlpha}, py::arg("beta") = double{trl::kDefaultBeta},
        py::arg("gamma") = double{trl::kDefaultGamma},
        // 0.95 as Python writes it; as a float it is the library's 0.95f again.
        py::arg("eta") = 0.95, py::arg("outer_iterations") = trl::kDefaultOuterIterations,
        py::arg("inner_iterations") = trl::kDefaultInnerIterations, py::arg("quiet") = true,
        py::arg("threads") = py::none(), py::arg("search_radius") = 80);
  m.def("read_flo", &readFlo, doc::kReadFlo, py::arg("path"));
  m.def("write_flo", &writeFlo, doc::kWriteFlo, py::arg("path"), py::arg("flow"));
  m.def("flow_to_color", &flowToColor, doc::kFlowToColor, py::arg("flow"),
        py::arg("max_motion") = py::none());
  m.def(
      "endpoint_error",
      [](const py::object& flow, const py::object& reference) {
        return errorsOf(flow, reference).endpointError;
      },
      doc::kEndpointError, py::arg("flow"), py::arg("reference"));
  m.def(
      "angular_error",
      [](const py::object& flow, const py::object& reference) {
        return errorsOf(flow, reference).angularError;
      },
      doc::kAngularError, py::arg("flow"), py::arg("reference"));
  m.def("synthetic_scene", &syntheticScene, doc::kSyntheticScene, py::arg("width") = 640,
        py::arg("height") = 480, py::arg("seed") = 0);
}
