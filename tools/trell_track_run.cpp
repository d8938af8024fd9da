/*
 * Runs one tracking job from the frame source to the finished files and prints its summary.
 * runTracking opens the frames, checks the outputs, then feeds the frames one by one to a
 * SequenceTracker, whose two callbacks compute the flow of a pair and pass tracks on to the track
 * file writer. Pictures and the track file wait under temporary names and are committed after the
 * last frame, so an exception on the way leaves the cleaning up to destructors. The order of
 * checks, frame loop, tracker.finish() and commits must therefore be kept.
 */
#include "tools/trell_track_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "driver/trell_presets.h"
#include "io/image_io.h"
#include "io/video_io.h"
#include "tools/conventions.h"
#include "tools/interrupt.h"
#include "track/sequence.h"
#include "track/track_file.h"
#include "view/frame_progress.h"

namespace trl::tools {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string extent(const CTensor<float>& image) {
  return std::to_string(image.xSize()) + "x" + std::to_string(image.ySize());
}

// Pads the number to five digits: 12 with the stem "frame" gives frame00012.png. From 100000 on
// the name grows by a digit, which isNumberedPicture allows for.
std::string numbered(const std::string& folder, const char* stem, int k) {
  char name[32];
  std::snprintf(name, sizeof name, "%s%05d.png", stem, k);
  return (fs::path(folder) / name).string();
}

// A bare file name has an empty parent path; "." replaces it so that the result can be compared as
// a folder.
std::string folderOf(const std::string& fileName) {
  const fs::path parent = fs::path(fileName).parent_path();
  return parent.empty() ? "." : parent.string();
}

// Whether `text` is a picture's number and extension: five or more digits, then ".png".
bool isNumberedPicture(const std::string& text) {
  const std::string extension = ".png";
  // The size test must come first: it keeps the unsigned subtraction in the comparison after it
  // from wrapping around.
  if (text.size() < 5 + extension.size() ||
      text.compare(text.size() - extension.size(), extension.size(), extension) != 0)
    return false;
  return std::all_of(text.begin(), text.end() - extension.size(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// Whether `fileName` is one of the pictures written into `folder` ("frame00012.png").
bool isPictureIn(const std::string& fileName, const std::string& folder, const char* stem) {
  const std::string name = fs::path(fileName).filename().string();
  const std::string prefix = stem;
  // The prefix comparison comes before substr, which would throw for a name shorter than the stem.
  return samePlace(folderOf(fileName), folder) && name.compare(0, prefix.size(), prefix) == 0 &&
         isNumberedPicture(name.substr(prefix.size()));
}

// Every check on the outputs that can be made before the frames are read: no output is an
// input frame, the input video or another output; no output lands in the frame folder
// (the next run on it would take it for a frame) and no picture folder is a folder of input
// frames; each output can be written. Throws FileError.
void checkTrackOutputs(const TrackRunOptions& o, const FrameSource& source) {
  const std::vector<std::string> inputs = source.inputFiles();
  // The input counts as a video when it is no folder and the source lists exactly this path as its
  // one file. Here that only picks the word passed to checkOutputs.
  const bool video = !fs::is_directory(o.input) && inputs.size() == 1 && inputs[0] == o.input;
  std::vector<std::string> files = {o.output};
  if (!o.videoFile.empty()) files.push_back(o.videoFile);
  std::vector<std::string> inputFolders;
  for (const std::string& input : inputs) {
    const std::string folder = folderOf(input);
    // Comparing with the last entry drops repeats in a row; a folder that comes up again later
    // just costs a second comparison.
    if (inputFolders.empty() || inputFolders.back() != folder) inputFolders.push_back(folder);
  }
  // The stems must match those that the frame loop passes to numbered(), or the test for clashing
  // names would look for the wrong files.
  const struct {
    const std::string& folder;
    const char* stem;
  } pictures[] = {{o.drawFolder, "frame"}, {o.occlusionFolder, "occlusion"}};
  for (const auto& p : pictures) {
    if (p.folder.empty()) continue;
    for (const std::string& folder : inputFolders)
      if (samePlace(p.folder, folder))
        throw FileError(p.folder + ": pictures would be written into the folder of the frames");
    // A track file or video called frame00003.png inside the picture folder is refused even for a
    // two-frame sequence: the test goes by the form of the name, not by the number of frames.
    for (const std::string& file : files)
      if (isPictureIn(file, p.folder, p.stem))
        throw FileError(file + ": two outputs would be written to this one file");
  }
  checkOutputs(files, inputs, video ? "video" : "image");
  // This test applies to a folder as input; for a pattern or a video, an output beside the frames
  // passes it.
  if (fs::is_directory(o.input))
    for (const std::string& file : files)
      if (samePlace(folderOf(file), o.input))
        throw FileError(file + ": output would be written into the folder of the frames");
}

// The picture folders of a run: created when missing (and removed again, while still empty,
// unless the run completes) and checked for writing.
class PictureFolders {
 public:
  ~PictureFolders() {
    if (mKeep) return;
    std::error_code error;
    // The reverse order removes a folder nested in an earlier one first. fs::remove refuses a
    // folder that still has files in it, and with the error_code that refusal does not throw out
    // of the destructor.
    for (auto it = mCreated.rbegin(); it != mCreated.rend(); ++it) fs::remove(*it, error);
  }
  void prepare(const std::string& folder) {
    if (folder.empty()) return;
    std::error_code error;
    // Asked before makeOutputFolder, because afterwards the folder exists in either case and the
    // destructor could not tell which ones are new.
    const bool existed = fs::exists(folder, error);
    makeOutputFolder(folder);
    // Recorded before the write check, so that a new folder is removed also when that check
    // throws.
    if (!existed) mCreated.push_back(folder);
    checkOutputFile((fs::path(folder) / "frame00000.png").string());
  }
  void keep() { mKeep = true; }

 private:
  std::vector<std::string> mCreated;
  bool mKeep = false;
};

}  // namespace

TrackRunSummary runTracking(const TrackRunOptions& o) {
  const Clock::time_point start = Clock::now();
  TrackRunSummary summary;
  std::unique_ptr<FrameSource> source = openFrames(o.input, o.selection);
  summary.skipped = source->skippedFiles();
  checkTrackOutputs(o, *source);
  // Declared before the staged pictures and so destroyed after them: a folder can be removed only
  // once it is empty.
  PictureFolders folders;
  folders.prepare(o.drawFolder);
  folders.prepare(o.occlusionFolder);
  if (!o.videoFile.empty()) checkOutputFile(o.videoFile);
  track::TrackFileWriter writer(o.output);  // fails now, not after the long run
  // A positive rate in the options wins, then the source's own: with 0 in the options and a source
  // reporting 25 the video gets 25, and the default applies when both are 0.
  const double videoRate = o.framesPerSecond > 0           ? o.framesPerSecond
                           : source->framesPerSecond() > 0 ? source->framesPerSecond()
                                                           : kDefaultVideoRate;

  // The pictures wait under temporary names until the run is complete.
  StagedFiles pictures;
  std::unique_ptr<VideoWriter> video;
  FrameProgress progress("trell-track", source->frameCountHint(), !o.quiet);
  // Both callbacks refer to locals of this function, so the tracker must not outlive it. The flow
  // callback also adds up its own time, which is taken off the tracker's time at the end.
  track::SequenceTracker tracker(
      o.tracker, [&](track::Track&& t) { writer.add(t); },
      [&](const CTensor<float>& a, const CTensor<float>& b, CTensor<float>& forward,
          CTensor<float>& backward) {
        FlowPair pair = computeFlow(a, b, o.method, FlowOutput::Quiet);
        forward = std::move(pair.forward);
        backward = std::move(pair.backward);
        summary.flowSeconds += pair.seconds;
        summary.threads = pair.threads;
      });

  const bool drawing = !o.drawFolder.empty() || !o.videoFile.empty();
  CTensor<float> frame;
  std::string firstName;
  int width = 0, height = 0;
  double inTracker = 0;  // addFrame, the flow included
  while (source->next(frame)) {
    throwIfCancelled(o.method.cancel);
    const std::string name = source->frameName();
    if (summary.frames == 0) {
      firstName = name;
      width = frame.xSize();
      height = frame.ySize();
      if (width < kMinimumImageSide || height < kMinimumImageSide)
        throw FileError(name + ": frames of " + extent(frame) + " are too small: at least " +
                        std::to_string(kMinimumImageSide) + "x" +
                        std::to_string(kMinimumImageSide) + " pixels are needed");
      // The radius depends on the frame size, so this check has to wait for the first frame.
      checkSearchRadius(trl::searchRadiusFor(o.method, width, height), width, height);
    } else if (frame.xSize() != width || frame.ySize() != height) {
      throw FileError(name + " is " + extent(frame) + " but the first frame (" + firstName +
                      ") is " + std::to_string(width) + "x" + std::to_string(height) +
                      ": all frames must have one size");
    }
    // addFrame takes the frame by move, so the copy to draw on is made before it, and only when
    // something will be drawn.
    CTensor<float> kept;
    if (drawing) kept = frame;
    const Clock::time_point before = Clock::now();
    tracker.addFrame(std::move(frame));
    inTracker += since(before);
    // Flows exist from the second frame on, and a mask carries the number of the pair's first
    // frame: when frame 3 comes in, the pair is 2 and 3 and occlusion00002.png is written. The
    // tolerances are those of the tracker options.
    if (!o.occlusionFolder.empty() && summary.frames > 0)
      writePng(maskImage(track::occlusionMask(tracker.forward(), tracker.backward(),
                                              o.tracker.consistencyRelative,
                                              o.tracker.consistencyAbsolute)),
               numbered(o.occlusionFolder, "occlusion", summary.frames - 1), &pictures);
    if (drawing) {
      // summary.frames is still the zero-based index of the current frame here, since it is raised
      // only at the end of the pass.
      const CTensor<float> picture =
          drawTracks(kept, tracker.tracker().liveTracks(), summary.frames, o.drawColor);
      if (!o.drawFolder.empty())
        writePng(picture, numbered(o.drawFolder, "frame", summary.frames), &pictures);
      if (!o.videoFile.empty()) {
        // The writer needs the frame size, so it is created with the first picture.
        if (!video) video = std::make_unique<VideoWriter>(o.videoFile, width, height, videoRate);
        video->add(picture);
      }
    }
    ++summary.frames;
    progress.update(summary.frames);
  }
  progress.finish();
  // Checked before the frame counts, so that a run cancelled early ends as cancelled and not with
  // a complaint about too few frames.
  throwIfCancelled(o.method.cancel);
  if (summary.frames == 0) throw FileError(o.input + ": no frames");
  if (summary.frames == 1)
    throw FileError(o.input + ": only one frame (" + firstName + "); tracking needs at least two");

  const Clock::time_point before = Clock::now();
  // The tracks still alive reach the writer only through this call, so it must come before
  // writer.commit().
  tracker.finish();
  inTracker += since(before);
  throwIfCancelled(o.method.cancel);
  if (video) video->finish();
  pictures.commit();
  writer.commit(summary.frames);
  // Comes after all commits: until then an exception lets the destructor remove the new folders
  // that are empty.
  folders.keep();
  summary.tracks = writer.trackCount();
  summary.counts = tracker.tracker().counts();
  // The flow runs inside addFrame and is subtracted: 10 s in the tracker with 9.2 s of flow leave
  // 0.8 s for tracking.
  summary.trackSeconds = inTracker - summary.flowSeconds;
  summary.seconds = since(start);
  return summary;
}

void printTrackSummary(const TrackRunOptions& o, const TrackRunSummary& s) {
  const track::TrackerCounts& c = s.counts;
  std::printf("tracks: %lld through %d frames, written to %s\n", s.tracks, s.frames,
              o.output.c_str());
  std::printf(
      "ended: %lld left the frame, %lld failed the forward-backward check, %lld at a motion "
      "boundary, %lld reached the last frame\n",
      c.leftFrame, c.inconsistent, c.motionBoundary, c.reachedEnd);
  if (!o.drawFolder.empty()) std::printf("pictures: %s\n", o.drawFolder.c_str());
  if (!o.videoFile.empty()) std::printf("video: %s\n", o.videoFile.c_str());
  if (!o.occlusionFolder.empty()) std::printf("occlusion masks: %s\n", o.occlusionFolder.c_str());
  if (!s.skipped.empty()) std::printf("frames: %s\n", describeSkipped(s.skipped).c_str());
  // 20 frames make 19 pairs. The tests in the call below print 0 where a count or time of 0 would
  // be a divisor.
  const int pairs = s.frames - 1;
  std::printf(
      "time: %.2f s on %s, %.2f frames/s; per pair of frames %.3f s for the flow and "
      "%.4f s for the tracking (%.2f %%)\n",
      s.seconds, threadsText(s.threads).c_str(), s.seconds > 0 ? s.frames / s.seconds : 0.0,
      pairs > 0 ? s.flowSeconds / pairs : 0.0, pairs > 0 ? s.trackSeconds / pairs : 0.0,
      s.flowSeconds > 0 ? 100.0 * s.trackSeconds / s.flowSeconds : 0.0);
}

}  // namespace trl::tools
