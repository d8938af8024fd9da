// The extension module trell._trell: the library's flow computation, .flo
// files, colour coding, error measures and the synthetic scene generator on
// numpy arrays. The package trell re-exports everything defined here.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "device/backend.h"
#include "device/parallel.h"
#include "driver/trell.h"
#include "driver/trell_options.h"
#include "driver/trell_presets.h"
#include "flow/COpticFlowPart.h"
#include "io/flow_io.h"
#include "io/image_io.h"
#include "python/src/arrays.h"
#include "python/src/docstrings.h"
#include "python/src/flow_lock.h"
#include "python/src/interrupt.h"
#include "python/src/method_keywords.h"
#include "python/src/tracks.h"
#include "scene/scene.h"
#include "view/flow_color.h"
#include "view/flow_eval.h"
#include "view/progress.h"

namespace py = pybind11;
namespace fs = std::filesystem;

namespace trl::python {
namespace {

std::string numberText(double value) {
  return py::repr(py::float_(value)).cast<std::string>();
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

const char* stageName(FlowStage stage) {
  switch (stage) {
    case FlowStage::Matching:
      return "matching";
    case FlowStage::Solving:
      return "solving";
    case FlowStage::Refining:
      return "refining";
    case FlowStage::Done:
      break;
  }
  return "done";
}

// The computation behind trell.flow (python/trell/_api.py checks the keywords): both images
// and the parameters checked, then trell without the GIL. progress, when not None, is called
// with (direction, stage, level, levels, fraction) under the GIL; an exception it raises, or
// Ctrl-C on the main thread, ends the computation at the library's next check (between its
// stages, before each pyramid level and inside its loops) and is raised here. backward=False leaves
// the second result None; refine=True refines each direction's flow after the method.
py::tuple flow(const py::object& image1Array, const py::object& image2Array, const py::dict& method,
               bool quiet, bool backward, const py::object& progress,
               std::optional<long long> threads, const std::string& preset) {
  trl::device::requireUsableDevice();  // RuntimeError where the backend cannot run here
  FlowOptions options = methodOptions(preset, method);
  if (quiet) options.lines = nullptr;  // the library's lines only: nothing else is touched
  options.backward = backward;
  const int threadCount =
      threads ? checkedCount("threads", *threads, 1, trl::device::kMaxThreads) : 0;

  CTensor<float> image1 = imageFromArray(image1Array, "image1");
  CTensor<float> image2 = imageFromArray(image2Array, "image2");
  if (image1.xSize() != image2.xSize() || image1.ySize() != image2.ySize())
    throw py::value_error("image1 and image2 differ in size: " + std::to_string(image1.ySize()) +
                          " x " + std::to_string(image1.xSize()) + " and " +
                          std::to_string(image2.ySize()) + " x " + std::to_string(image2.xSize()));
  checkImageBounds(options, image1.xSize(), image1.ySize());

  std::atomic<bool> cancel{false};
  options.cancel = &cancel;
  std::optional<py::error_already_set> callbackError;  // touched under the GIL only
  if (!progress.is_none())
    options.progress = [&](const FlowProgress& p) {
      const py::gil_scoped_acquire gil;
      if (callbackError) return;
      try {
        progress(p.direction == FlowDirection::Forward ? "forward" : "backward", stageName(p.stage),
                 p.level, p.levels, tools::directionFraction(p, options.eta, options.refine));
      } catch (py::error_already_set& error) {
        callbackError = std::move(error);
        cancel = true;
      }
    };

  CTensor<float> forward, backwardFlow;
  bool cancelled = false;
  flushPythonStdout();
  {
    const InterruptScope interrupt(cancel);
    py::gil_scoped_release release;
    const std::lock_guard<std::mutex> lock(flowMutex());
    std::optional<trl::device::ScopedThreadCount> threadsForThisCall;
    if (threadCount > 0) threadsForThisCall.emplace(threadCount);
    trl::device::threadCount();  // a bad TRELL_NUM_THREADS is a ValueError before any work
    try {
      trell(std::move(image1), std::move(image2), forward, backwardFlow, options);
    } catch (const Cancelled&) {
      cancelled = true;
    }
    std::fflush(stdout);
  }
  if (callbackError) throw std::move(*callbackError);
  if (cancelled) raiseInterrupted();
  return py::make_tuple(arrayFromTensor(forward),
                        backward ? py::object(arrayFromTensor(backwardFlow)) : py::none());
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
  std::fflush(stdout);
}

py::array_t<std::uint8_t> flowToColor(const py::object& flowArray, std::optional<double> maxMotion,
                                      const std::string& code) {
  const std::optional<tools::ColorCode> colorCode = tools::colorCodeNamed(code);
  if (!colorCode)
    throw py::value_error("code must be \"wheel\" or \"trell\", not " +
                          py::repr(py::str(code)).cast<std::string>());
  const CTensor<float> flow = flowFromArray(flowArray, "flow", FlowValues::Any);
  float scale;
  if (maxMotion) {
    scale = static_cast<float>(*maxMotion);
    if (!(scale > 0) || !std::isfinite(scale))
      throw py::value_error("max_motion must be a finite number > 0, not " +
                            numberText(*maxMotion));
  } else {
    scale = tools::motionScale({&flow});
  }
  return byteArrayFromTensor(tools::colorImage(flow, scale, *colorCode));
}

// The colour scale that trell-flow shares among the images of a run, for several fields.
double motionScaleOf(const py::args& flows) {
  std::vector<CTensor<float>> fields;
  for (const py::handle f : flows)
    fields.push_back(flowFromArray(py::reinterpret_borrow<py::object>(f), "flow", FlowValues::Any));
  if (fields.size() == 1) return tools::motionScale({&fields[0]});
  if (fields.size() == 2) return tools::motionScale({&fields[0], &fields[1]});
  throw py::value_error("one or two flow fields, not " + std::to_string(fields.size()));
}

// "(480, 640, 2)", as the array's shape reads in Python.
std::string fieldShape(const CTensor<float>& field) {
  return "(" + std::to_string(field.ySize()) + ", " + std::to_string(field.xSize()) + ", " +
         std::to_string(field.zSize()) + ")";
}

// The figures of flow against reference over the pixels where both are known, as trell-eval
// computes them: (endpoint error, angular error, unknown vectors of flow, pixels). What to do
// about unknown vectors is python/trell/_api.py's business.
py::tuple errorsOf(const py::object& flowArray, const py::object& referenceArray) {
  const CTensor<float> flow = flowFromArray(flowArray, "flow", FlowValues::Any);
  const CTensor<float> reference =
      flowFromArray(referenceArray, "reference", FlowValues::FiniteOrHuge);
  if (flow.xSize() != reference.xSize() || flow.ySize() != reference.ySize())
    throw py::value_error("flow and reference differ in shape: " + fieldShape(flow) + " and " +
                          fieldShape(reference));
  const tools::FlowErrors e = tools::evaluateFlow(flow, reference);
  return py::make_tuple(e.endpointError, e.angularError, e.unknownFlow, e.pixels);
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
  tools::Scene scene = tools::makeScene(options);
  // Whole numbers, as the demo's PNG files hold them: the flow of these arrays is the demo's.
  for (CTensor<float>* image : {&scene.image1, &scene.image2})
    for (int i = 0; i < image->size(); ++i) (*image)[i] = tools::pngSample((*image)[i]);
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
  m.attr("backend") = trl::device::backendName();

  // Called by the Python layer (python/trell/_api.py), which gives them their signatures,
  // checks and documentation.
  m.def("_flow", &flow);
  m.def("_preset_options", &presetKeywords);
  m.def("_method_options", &methodOptionTable);
  m.def("_write_flo", &writeFlo);
  m.def("_flow_to_color", &flowToColor);
  m.def("_motion_scale", &motionScaleOf);
  m.def("_errors", &errorsOf);
  m.def("read_flo", &readFlo, doc::kReadFlo, py::arg("path"));
  // The seed of trell-flow --demo, so that the README's figures reproduce.
  m.def("synthetic_scene", &syntheticScene, doc::kSyntheticScene, py::arg("width") = 640,
        py::arg("height") = 480, py::arg("seed") = trl::tools::SceneOptions{}.seed);
  defineTracks(m);
}
