// trell.track, trell.read_tracks, trell.write_tracks, trell.occlusion and the
// TrackSet they share.
#include "python/src/tracks.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/backend.h"
#include "device/parallel.h"
#include "driver/trell.h"
#include "driver/trell_presets.h"
#include "io/frame_source.h"
#include "io/image_io.h"
#include "python/src/arrays.h"
#include "python/src/flow_lock.h"
#include "python/src/interrupt.h"
#include "python/src/method_keywords.h"
#include "track/sequence.h"
#include "track/track_file.h"
#include "view/flow_run.h"
#include "view/frame_progress.h"

namespace py = pybind11;
namespace fs = std::filesystem;

namespace trl::python {
namespace {

// What trell.track, trell.read_tracks give and trell.write_tracks takes.
struct TrackSet {
  // Also the default frame_count when the set is written, so frames after the last track's end are
  // not lost.
  int frameCount = 0;
  py::list tracks;          // float64 (length, 3) arrays of (frame, x, y) rows
  // In the order of tracks: labels[k] belongs to tracks[k].
  py::array_t<int> labels;  // one per track
};

// Copies the library's tracks into new arrays. A track stores its first frame and then one point
// per frame, so the frame column is rebuilt by counting: firstFrame 5 with three points gives rows
// 5, 6 and 7. Creates Python objects, so call with the GIL held.
TrackSet toPython(const std::vector<track::Track>& tracks, int frameCount) {
  TrackSet set;
  set.frameCount = frameCount;
  set.labels = py::array_t<int>(static_cast<py::ssize_t>(tracks.size()));
  // Writes straight into the array's buffer without bounds checks; k stays below tracks.size(),
  // the length the array was made with.
  auto labels = set.labels.mutable_unchecked<1>();
  for (std::size_t k = 0; k < tracks.size(); ++k) {
    const track::Track& t = tracks[k];
    py::array_t<double> rows({static_cast<py::ssize_t>(t.points.size()), py::ssize_t{3}});
    auto r = rows.mutable_unchecked<2>();
    for (std::size_t i = 0; i < t.points.size(); ++i) {
      r(i, 0) = t.firstFrame + static_cast<double>(i);
      r(i, 1) = t.points[i].x;
      r(i, 2) = t.points[i].y;
    }
    set.tracks.append(std::move(rows));
    labels(k) = t.label;
  }
  return set;
}

std::string numberText(double value) {
  return py::repr(py::float_(value)).cast<std::string>();
}

// The range is tested on the double but finiteness on the float that is kept: 1e39 is a finite
// double, becomes infinite in single precision and is refused. NaN is caught by the same test,
// since both comparisons are false for it. The default high means no upper limit and selects the
// shorter message.
float checkedThreshold(const char* name, double value, double low = 0.0, double high = HUGE_VAL) {
  const float single = static_cast<float>(value);
  if (!std::isfinite(single) || value < low || value > high)
    throw py::value_error(std::string(name) + " must be " +
                          (std::isinf(high)
                               ? "a finite number >= " + numberText(low)
                               : "between " + numberText(low) + " and " + numberText(high)) +
                          ", not " + numberText(value));
  return single;
}

// Compares before narrowing, so a value such as 4294967304 is refused rather than wrapping round
// to 8. The bounds passed in must themselves fit an int.
int checkedCount(const char* name, long long value, long long low, long long high) {
  if (value < low || value > high)
    throw py::value_error(std::string(name) + " must be between " + std::to_string(low) + " and " +
                          std::to_string(high) + ", not " + std::to_string(value));
  return static_cast<int>(value);
}

// For failures that come with a message but no errno. The Python error is set first because
// error_already_set picks up the pending one when it is constructed.
[[noreturn]] void raiseOSError(const std::string& message) {
  PyErr_SetString(PyExc_OSError, message.c_str());
  throw py::error_already_set();
}

// PyErr_SetFromErrnoWithFilename reads the global errno, so the saved code is put back first.
// Python chooses the subclass from it: ENOENT becomes FileNotFoundError.
[[noreturn]] void raiseOSError(int error, const fs::path& path) {
  errno = error;
  PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
  throw py::error_already_set();
}

// Python and C buffer standard output separately, so text printed earlier could otherwise appear
// after the library's lines. Needs the GIL, so trackFrames calls it before letting go.
void flushPythonStdout() {
  try {
    const py::object out = py::module_::import("sys").attr("stdout");
    if (!out.is_none()) out.attr("flush")();
  } catch (const py::error_already_set&) {
  }
}

// Reports frames done: nothing, the tools' progress on standard error, or a
// callable progress(done, total) with total None when unknown.
class Reporter {
 public:
  Reporter(const py::object& progress, long long total) : mTotal(total) {
    if (progress.is_none()) return;
    // Tested before the callable check, since False is not callable and would be refused there.
    // False leaves both members empty and so reports nothing, as None does.
    if (py::isinstance<py::bool_>(progress)) {
      if (progress.cast<bool>())
        mBar = std::make_unique<tools::FrameProgress>("trell.track", total, true);
      return;
    }
    if (!PyCallable_Check(progress.ptr()))
      throw py::value_error("progress must be None, a bool or a callable");
    mCallback = progress;
  }
  // done is the running total, not an increment. An exception from the callback passes straight
  // through and ends trackFrames.
  void update(long long done) {
    if (mBar) mBar->update(done);
    if (mCallback)
      mCallback(done, mTotal >= 0 ? py::object(py::int_(mTotal)) : py::object(py::none()));
  }
  // Reached only when the frames run out normally; an exception skips it and leaves the bar to its
  // destructor.
  void finish() {
    if (mBar) mBar->finish();
  }

 private:
  // Negative when the number of frames is not known in advance.
  long long mTotal;
  std::unique_ptr<tools::FrameProgress> mBar;
  // Empty unless a callable was given, which is what update tests. It owns a Python reference, so
  // a Reporter must be destroyed with the GIL held.
  py::object mCallback;
};

// Height first, as numpy orders a shape: a frame 640 wide and 480 high reads "(480, 640)".
std::string shapeOf(const CTensor<float>& frame) {
  return "(" + std::to_string(frame.ySize()) + ", " + std::to_string(frame.xSize()) + ")";
}

// Checks the parameters, then feeds the frames one at a time to a SequenceTracker, which asks for
// each pair's flow through one callback and gives up finished tracks through another. Named files
// and Python iterables take separate loops but share add, so size checks, locking and Ctrl-C work
// alike for both. The GIL is held on entry and released only while a file frame is read or a frame
// is tracked.
TrackSet trackFrames(const py::object& frames, const py::dict& methodKeywords, long long grid,
                     double structure, double fbRelative, double fbAbsolute,
                     double boundaryRelative, double boundaryAbsolute, long long start,
                     long long count, long long step, const py::object& progress, bool quiet,
                     std::optional<long long> threads, const std::string& preset) {
  trl::device::requireUsableDevice();  // RuntimeError where the backend cannot run here
  track::TrackerOptions options;
  options.grid = checkedCount("grid", grid, 1, 1024);
  options.structure = checkedThreshold("structure", structure);
  options.consistencyRelative = checkedThreshold("fb_relative", fbRelative);
  options.consistencyAbsolute = checkedThreshold("fb_absolute", fbAbsolute);
  options.boundaryRelative = checkedThreshold("boundary_relative", boundaryRelative);
  options.boundaryAbsolute = checkedThreshold("boundary_absolute", boundaryAbsolute);
  // The preset's options, each one given in place of the preset's.
  FlowOptions method = methodOptions(preset, methodKeywords);
  // One flag serves every frame of the call. The method options keep a pointer to it and the
  // tracker's callback uses those options, so it is declared before the tracker and outlives it.
  std::atomic<bool> cancel{false};
  method.cancel = &cancel;
  // 0 stands for "not given" and leaves the library's own rule in force; a caller's 0 is refused,
  // as the lowest count accepted is 1.
  const int threadCount =
      threads ? checkedCount("threads", *threads, 1, trl::device::kMaxThreads) : 0;
  // A count of 0 means no limit. step must be at least 1 because the iterable branch divides by
  // it.
  const tools::FrameSelection selection{.start = checkedCount("start", start, 0, 1 << 30),
                                        .count = checkedCount("count", count, 0, 1 << 30),
                                        .step = checkedCount("step", step, 1, 1 << 20)};

  // Filled by the tracker's first callback through a reference, so it has to outlive the tracker.
  std::vector<track::Track> done;
  track::SequenceTracker tracker(
      options, [&](track::Track&& t) { done.push_back(std::move(t)); },
      [&](const CTensor<float>& a, const CTensor<float>& b, CTensor<float>& forward,
          CTensor<float>& backward) {
        // May run while add has released the GIL, so neither callback may touch a Python object.
        // method is captured by reference, which carries the preset, the given options and the
        // cancel flag to each pair.
        tools::FlowPair pair = tools::computeFlow(
            a, b, method, quiet ? tools::FlowOutput::Quiet : tools::FlowOutput::Verbose);
        forward = std::move(pair.forward);
        backward = std::move(pair.backward);
      });

  // Counts frames fully tracked. It also tells add whether a frame is the first, limits the
  // iterable loop and becomes the result's frame count.
  int used = 0;
  std::string firstName;
  CTensor<float> first;
  // Checks the frame against the first, then tracks it without the GIL.
  const auto add = [&](CTensor<float> frame, const std::string& name) {
    if (used == 0) {
      firstName = name;
      if (frame.xSize() < kMinimumImageSide || frame.ySize() < kMinimumImageSide)
        throw py::value_error(name + " has shape " + shapeOf(frame) + ": frames need at least " +
                              std::to_string(kMinimumImageSide) + " pixels on each side");
      // Kept for its size alone and never filled, because the frame itself is moved into the
      // tracker below.
      first = CTensor<float>(frame.xSize(), frame.ySize(), 1);
      // Once is enough: later frames must match this size.
      checkImageBounds(method, frame.xSize(), frame.ySize());
    } else if (frame.xSize() != first.xSize() || frame.ySize() != first.ySize()) {
      throw py::value_error(name + " has shape " + shapeOf(frame) + " but " + firstName + " has " +
                            shapeOf(first) + ": all frames must have one size");
    }
    flushPythonStdout();
    bool cancelled = false;
    {
      // Ctrl-C reaches the pair's flow inside its loops, as in trell.flow.
      const InterruptScope interrupt(cancel);
      // Released before waiting for the mutex. Another thread can hold that mutex in trell.flow
      // while its progress callback waits for the GIL, so waiting here with the GIL held would
      // deadlock. On leaving the block the mutex is unlocked before the GIL is taken back.
      py::gil_scoped_release release;
      // Held for one frame, not for the whole call, so another computation can run between frames.
      const std::lock_guard<std::mutex> lock(flowMutex());
      std::optional<trl::device::ScopedThreadCount> threadsForThisCall;
      if (threadCount > 0) threadsForThisCall.emplace(threadCount);
      try {
        tracker.addFrame(std::move(frame));
      } catch (const Cancelled&) {
        // Only noted here, because raising a Python exception needs the GIL, which returns at the
        // end of the block.
        cancelled = true;
      }
      // Empties C's own buffer while the lock is still held, so these lines come out before
      // another call's or Python's next output.
      std::fflush(stdout);
    }
    if (cancelled) raiseInterrupted();
    ++used;
  };

  // A str is itself iterable, so it has to be recognised as a name before the loop over items
  // could take it character by character.
  const bool isPath = py::isinstance<py::str>(frames) || py::hasattr(frames, "__fspath__");
  if (isPath) {
    const std::string input = py::module_::import("os").attr("fspath")(frames).cast<std::string>();
    std::unique_ptr<tools::FrameSource> source;
    try {
      // Start, count and step are handed to the source here; the iterable branch applies them
      // itself.
      source = tools::openFrames(input, selection);
    } catch (const tools::FileError& e) {
      raiseOSError(e.what());
    }
    Reporter reporter(progress, source->frameCountHint());
    while (true) {
      // A new tensor each round, since the previous one was moved into add.
      CTensor<float> frame;
      bool got = false;
      try {
        // Scoped to the try block: if next throws, unwinding takes the GIL back before the handler
        // builds the OSError.
        py::gil_scoped_release release;
        got = source->next(frame);
      } catch (const tools::FileError& e) {
        raiseOSError(e.what());
      }
      if (!got) break;
      add(std::move(frame), source->frameName());
      reporter.update(used);
    }
    reporter.finish();
  } else {
    // Stays -1 for a generator or other iterable without a length, and a callback then gets None
    // as the total.
    long long total = -1;
    if (py::hasattr(frames, "__len__")) {
      const auto n = static_cast<long long>(py::len(frames));
      const long long after = n - selection.start;
      // The number of indices start, start + step, ... below n. Ten frames with start 2 and step 3
      // leave after = 8 and give 7 / 3 + 1 = 3, for frames 2, 5 and 8. The guard is needed because
      // after = 0 would otherwise come out as 1.
      total = after <= 0 ? 0 : (after - 1) / selection.step + 1;
      if (selection.count > 0) total = std::min<long long>(total, selection.count);
    }
    Reporter reporter(progress, total);
    // Counts skipped items too, so "frames[5]" in a message is the caller's own index.
    long long index = 0;
    for (const py::handle item : py::iter(frames)) {
      const long long k = index++;
      if (selection.count > 0 && used >= selection.count) break;
      // Skipped before conversion, so an item that is not used need not be a valid image.
      if (k < selection.start || (k - selection.start) % selection.step != 0) continue;
      const std::string name = "frames[" + std::to_string(k) + "]";
      add(imageFromArray(item, name.c_str()), name);
      reporter.update(used);
    }
    reporter.finish();
  }
  // Tested after the loop, because an iterable's length may be unknown until it is used up.
  if (used < 2)
    throw py::value_error(std::string("frames: ") + (used == 0 ? "no frame" : "only one frame") +
                          "; tracking needs at least two");
  // Has to come before done is read, since the tracker can still hand over tracks here.
  tracker.finish();
  // Frames are numbered as used, because the tracker is given no source index: with start 2 and
  // step 3, source frame 5 is frame 1 in the tracks.
  return toPython(done, used);
}

TrackSet readTracksFile(const fs::path& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) raiseOSError(errno, path);
  // Opening a directory for reading can succeed on Linux, so the fopen test below would not catch
  // it.
  if (S_ISDIR(info.st_mode)) raiseOSError(EISDIR, path);
  if (std::FILE* file = std::fopen(path.c_str(), "rb"))
    std::fclose(file);
  else
    raiseOSError(errno, path);
  track::TrackSet set;
  try {
    // The file has been opened once by now, so what the reader reports is raised as a ValueError
    // about the contents.
    set = track::readTracks(path.string());
  } catch (const track::TrackFileError& e) {
    throw py::value_error(e.what());
  }
  return toPython(set.tracks, set.frameCount);
}

// A (length, 3) array of (frame, x, y) rows with consecutive whole frames.
track::Track trackFromArray(py::handle object, const std::string& name) {
  py::array_t<double, py::array::forcecast> rows;
  try {
    // Converts lists and other number types as well. ensure returns an empty object on failure,
    // which the test below turns into an error naming the track.
    rows = py::array_t<double, py::array::forcecast>::ensure(object);
  } catch (const py::error_already_set&) {
  }
  if (!rows || rows.ndim() != 2 || rows.shape(1) != 3 || rows.shape(0) < 1)
    throw py::value_error(name + " must be an array of (frame, x, y) rows, at least one");
  const auto r = rows.unchecked<2>();
  track::Track t;
  for (py::ssize_t i = 0; i < rows.shape(0); ++i) {
    const double frame = r(i, 0), x = r(i, 1), y = r(i, 2);
    if (i == 0) {
      // Written as a negated condition so that NaN, for which each comparison is false, is refused
      // too. The upper limit keeps the cast to int in range.
      if (!(frame >= 0 && frame <= 1 << 30 && frame == std::floor(frame)))
        throw py::value_error(name + " starts at frame " + numberText(frame) +
                              ": frames are whole numbers >= 0");
      t.firstFrame = static_cast<int>(frame);
    } else if (frame != t.firstFrame + static_cast<double>(i)) {
      // With a first frame of 5, row 2 must hold 7; a 9 there is reported as not following frame
      // 6.
      throw py::value_error(name + ": frame " + numberText(frame) + " in row " + std::to_string(i) +
                            " does not follow frame " + std::to_string(t.firstFrame + i - 1));
    }
    // Checked after narrowing, as a coordinate such as 1e39 is finite only as a double.
    const float fx = static_cast<float>(x), fy = static_cast<float>(y);
    if (!std::isfinite(fx) || !std::isfinite(fy))
      throw py::value_error(name + ": row " + std::to_string(i) + " has a non-finite position");
    // The frame number is not stored: the point's place in the list stands for it, which is why
    // gaps are refused above.
    t.points.push_back({fx, fy});
  }
  return t;
}

// Gathers the tracks, labels and frame count, checks that they agree, and only then starts
// writing, so bad input never reaches the writer. An explicit argument wins over the TrackSet's
// own value.
void writeTracksFile(const fs::path& path, const py::object& tracks,
                     std::optional<long long> frameCount, const py::object& labels) {
  py::object list = tracks;
  py::object labelList = labels;
  std::optional<long long> frames = frameCount;
  if (py::isinstance<TrackSet>(tracks)) {
    const TrackSet& set = tracks.cast<const TrackSet&>();
    list = set.tracks;
    if (labelList.is_none()) labelList = set.labels;
    if (!frames) frames = set.frameCount;
  }
  track::TrackSet set;
  // Names the track in messages and, after the loop, is the number of labels expected.
  long long k = 0;
  for (const py::handle item : py::iter(list)) {
    set.tracks.push_back(trackFromArray(item, "tracks[" + std::to_string(k) + "]"));
    ++k;
  }
  if (!labelList.is_none()) {
    const auto values = py::array_t<long long, py::array::forcecast>::ensure(labelList);
    if (!values || values.ndim() != 1 || values.shape(0) != static_cast<py::ssize_t>(k))
      throw py::value_error("labels must hold one whole number per track (" + std::to_string(k) +
                            ")");
    for (py::ssize_t i = 0; i < values.shape(0); ++i)
      set.tracks[i].label = static_cast<int>(values.at(i));
  }
  // Starting at -1 makes an empty list of tracks give a frame count of 0 below.
  int last = -1;
  for (const track::Track& t : set.tracks) last = std::max(last, t.lastFrame());
  if (frames) {
    // Frames count from 0, so a last frame of 6 needs a frame_count of at least 7.
    if (*frames <= last || *frames > 1 << 30)
      throw py::value_error("frame_count must be above the last frame of every track (" +
                            std::to_string(last) + "), not " + std::to_string(*frames));
    set.frameCount = static_cast<int>(*frames);
  } else {
    set.frameCount = last + 1;
  }
  try {
    track::writeTracks(path.string(), set);
  } catch (const track::TrackFileError& e) {
    raiseOSError(e.what());
  }
}

// Both fields must be finite and of one size. The mask is indexed (x, y) and the result (row,
// column), so the copy swaps the indices and turns each non-zero byte into True.
py::array_t<bool> occlusion(const py::object& forwardArray, const py::object& backwardArray) {
  const CTensor<float> forward = flowFromArray(forwardArray, "forward", FlowValues::Finite);
  const CTensor<float> backward = flowFromArray(backwardArray, "backward", FlowValues::Finite);
  if (forward.xSize() != backward.xSize() || forward.ySize() != backward.ySize())
    throw py::value_error("forward and backward differ in shape: " + shapeOf(forward) + " and " +
                          shapeOf(backward));
  const CMatrix<unsigned char> mask = track::occlusionMask(forward, backward);
  py::array_t<bool> result(
      {static_cast<py::ssize_t>(mask.ySize()), static_cast<py::ssize_t>(mask.xSize())});
  auto r = result.mutable_unchecked<2>();
  for (int y = 0; y < mask.ySize(); ++y)
    for (int x = 0; x < mask.xSize(); ++x) r(y, x) = mask(x, y) != 0;
  return result;
}

constexpr const char* kTrackSet = R"(Point trajectories through a sequence of frames.

frame_count : int
    Frames of the sequence.
tracks : list of numpy.ndarray
    One float64 (length, 3) array per track of (frame, x, y) rows: frames
    counted from 0 and consecutive, x to the right and y downwards in
    pixels.
labels : numpy.ndarray
    One int32 label per track (0: none).

len(), indexing and iteration go over the tracks.)";

// The defaults quoted in this text are set in defineTracks, so a change there has to be repeated
// here. The {method names} entry is passed on as it stands; nothing in the binding fills it in.
constexpr const char* kTrack = R"(Dense point trajectories through a sequence of frames.

Parameters
----------
frames : iterable of numpy.ndarray, or str / os.PathLike
    The frames as H x W x 3 (or H x W grey) arrays like trell.flow's images,
    all of one size, at least two; or the name of a folder of frames (PNG,
    JPEG, PBM, PGM, PPM, in natural order: frame2 before frame10), of a
    printf-style pattern such as "frames/%05d.png", or of a video file.
grid : int
    Spacing of the seed grid in pixels (default 8): a seed at the centre of
    each grid x grid cell that no live track covers, in every frame.
structure : float
    A seed needs a smaller structure-tensor eigenvalue of at least this
    share of the frame's mean (default 0.25): flat areas get none.
fb_relative, fb_absolute : float
    A track ends when |w + w'|^2 > fb_relative (|w|^2 + |w'|^2) + fb_absolute,
    w the forward flow at the point, w' the backward flow where it lands
    (defaults 0.01 and 0.5).
boundary_relative, boundary_absolute : float
    ... or when |grad u|^2 + |grad v|^2 > boundary_relative |w|^2 +
    boundary_absolute, a motion boundary (defaults 0.01 and 0.002), or when it
    leaves the frame.
{method names}
    The method's parameters, as for trell.flow (refine=True refines every
    pair's flow at full resolution, at up to about 30 % more time); None (the
    default) takes the preset's.
preset : str
    "method" (the default), "accurate" or "fast", as for trell.flow; the
    parameters given replace the preset's.
start, count, step : int
    Pass over the first `start` frames, then use every `step`-th frame, at
    most `count` of them (0: all).
progress : bool or callable
    True shows progress on standard error; a callable is called with
    (frames done, total frames or None) after every frame.
quiet : bool
    Silence the library's progress lines (default True).
threads
    As for trell.flow: the threads of every pair's flow (default: the
    library's rule).

Returns
-------
TrackSet
    The tracks, in the order they ended. Raises ValueError for bad arrays or
    parameters, OSError for files that cannot be read or decoded.)";

constexpr const char* kReadTracks = R"(Read a track file into a TrackSet.

The plain-text format of motion-segmentation tools: the number of frames,
the number of tracks, then per track "label length" and `length` lines
"x y frame". Raises OSError when the file cannot be opened, ValueError
naming the file and line when it is malformed.)";

constexpr const char* kWriteTracks = R"(Write tracks as a track file.

tracks is a TrackSet or a sequence of (length, 3) arrays of (frame, x, y)
rows with consecutive whole frames. frame_count defaults to the TrackSet's,
or to one past the last frame of any track; labels (one whole number per
track) to the TrackSet's, or 0. Written under a temporary name and renamed.
Raises ValueError for bad tracks, OSError when writing fails.)";

// The numbers in the formula are the check's defaults: occlusion passes no thresholds of its own.
constexpr const char* kOcclusion = R"(The forward-backward check of a pair as a boolean H x W mask.

True where the forward vector w fails the check against the backward flow at
x + w (sampled bilinearly), |w + w'|^2 > 0.01 (|w|^2 + |w'|^2) + 0.5, or
carries the pixel out of the frame: occluded or unreliable pixels.)";

}  // namespace

void defineTracks(py::module_& m) {
  // Registered before the functions that return it, so that their generated signatures show the
  // Python name. No constructor is bound, so Python code gets a TrackSet from track or
  // read_tracks.
  py::class_<TrackSet>(m, "TrackSet", kTrackSet)
      .def_readonly("frame_count", &TrackSet::frameCount)
      .def_readonly("tracks", &TrackSet::tracks)
      .def_readonly("labels", &TrackSet::labels)
      .def("__len__", [](const TrackSet& s) { return py::len(s.tracks); })
      .def("__getitem__", [](const TrackSet& s, py::object k) { return s.tracks[k]; })
      .def("__iter__", [](const TrackSet& s) { return s.tracks.attr("__iter__")(); })
      .def("__repr__", [](const TrackSet& s) {
        return "TrackSet(" + std::to_string(py::len(s.tracks)) + " tracks through " +
               std::to_string(s.frameCount) + " frames)";
      });
  // Supplies the grid default only. The thresholds are written out as doubles, so the Python
  // signature shows 0.01 rather than a widened single-precision value.
  const track::TrackerOptions d;
  m.def("_track", &trackFrames, kTrack, py::arg("frames"), py::arg("method"), py::kw_only(),
        py::arg("grid") = d.grid, py::arg("structure") = 0.25, py::arg("fb_relative") = 0.01,
        py::arg("fb_absolute") = 0.5, py::arg("boundary_relative") = 0.01,
        py::arg("boundary_absolute") = 0.002, py::arg("start") = 0, py::arg("count") = 0,
        py::arg("step") = 1, py::arg("progress") = false, py::arg("quiet") = true,
        py::arg("threads") = py::none(), py::arg("preset") = "method");
  m.def("read_tracks", &readTracksFile, kReadTracks, py::arg("path"));
  m.def("write_tracks", &writeTracksFile, kWriteTracks, py::arg("path"), py::arg("tracks"),
        py::arg("frame_count") = py::none(), py::arg("labels") = py::none());
  m.def("occlusion", &occlusion, kOcclusion, py::arg("forward"), py::arg("backward"));
}

}  // namespace trl::python
