#include "tools/trell_track_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "io/image_io.h"
#include "io/video_io.h"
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

// Files written one by one during the run, removed again unless the run
// completes.
class RunFiles {
 public:
  ~RunFiles() {
    if (mKeep) return;
    for (const std::string& name : mNames) ::unlink(name.c_str());
  }
  void writePicture(const CTensor<float>& image, const std::string& name) {
    writePng(image, name);
    mNames.push_back(name);
  }
  void keep() { mKeep = true; }

 private:
  std::vector<std::string> mNames;
  bool mKeep = false;
};

std::string numbered(const std::string& folder, const char* stem, int k) {
  char name[32];
  std::snprintf(name, sizeof name, "%s%05d.png", stem, k);
  return (fs::path(folder) / name).string();
}

bool sameFolder(const std::string& a, const std::string& b) {
  std::error_code error;
  return fs::equivalent(a, b, error);
}

}  // namespace

TrackRunSummary runTracking(const TrackRunOptions& o) {
  const Clock::time_point start = Clock::now();
  TrackRunSummary summary;
  std::unique_ptr<FrameSource> source = openFrames(o.input, o.selection);
  checkOutputs({o.output}, {o.input});
  for (const std::string& folder : {o.drawFolder, o.occlusionFolder}) {
    if (folder.empty()) continue;
    makeOutputFolder(folder);
    if (sameFolder(folder, o.input))
      throw FileError(folder + ": pictures would be written into the folder of the frames");
    checkOutputFile((fs::path(folder) / "frame00000.png").string());
  }
  if (!o.videoFile.empty()) checkOutputFile(o.videoFile);
  track::TrackFileWriter writer(o.output);  // fails now, not after the long run

  RunFiles files;
  std::unique_ptr<VideoWriter> video;
  FrameProgress progress("trell-track", source->frameCountHint(), !o.quiet);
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
    const std::string name = source->frameName();
    if (summary.frames == 0) {
      firstName = name;
      width = frame.xSize();
      height = frame.ySize();
      if (width < kMinimumImageSide || height < kMinimumImageSide)
        throw FileError(name + ": frames of " + extent(frame) + " are too small: at least " +
                        std::to_string(kMinimumImageSide) + "x" +
                        std::to_string(kMinimumImageSide) + " pixels are needed");
    } else if (frame.xSize() != width || frame.ySize() != height) {
      throw FileError(name + " is " + extent(frame) + " but the first frame (" + firstName +
                      ") is " + std::to_string(width) + "x" + std::to_string(height) +
                      ": all frames must have one size");
    }
    CTensor<float> kept;
    if (drawing) kept = frame;
    const Clock::time_point before = Clock::now();
    tracker.addFrame(std::move(frame));
    inTracker += since(before);
    if (!o.occlusionFolder.empty() && summary.frames > 0)
      files.writePicture(maskImage(track::occlusionMask(tracker.forward(), tracker.backward(),
                                                        o.tracker.consistencyRelative,
                                                        o.tracker.consistencyAbsolute)),
                         numbered(o.occlusionFolder, "occlusion", summary.frames - 1));
    if (drawing) {
      const CTensor<float> picture =
          drawTracks(kept, tracker.tracker().liveTracks(), summary.frames, o.drawColor);
      if (!o.drawFolder.empty())
        files.writePicture(picture, numbered(o.drawFolder, "frame", summary.frames));
      if (!o.videoFile.empty()) {
        if (!video) video = std::make_unique<VideoWriter>(o.videoFile, width, height);
        video->add(picture);
      }
    }
    ++summary.frames;
    progress.update(summary.frames);
  }
  progress.finish();
  if (summary.frames == 0) throw FileError(o.input + ": no frames");
  if (summary.frames == 1)
    throw FileError(o.input + ": only one frame (" + firstName + "); tracking needs at least two");

  const Clock::time_point before = Clock::now();
  tracker.finish();
  writer.commit(summary.frames);
  inTracker += since(before);
  if (video) video->finish();
  files.keep();
  summary.tracks = writer.trackCount();
  summary.counts = tracker.tracker().counts();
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
  const int pairs = s.frames - 1;
  std::printf(
      "time: %.2f s on %d cores, %.2f frames/s; per pair of frames %.3f s for the flow and "
      "%.4f s for the tracking (%.2f %%)\n",
      s.seconds, s.threads, s.seconds > 0 ? s.frames / s.seconds : 0.0,
      pairs > 0 ? s.flowSeconds / pairs : 0.0, pairs > 0 ? s.trackSeconds / pairs : 0.0,
      s.flowSeconds > 0 ? 100.0 * s.trackSeconds / s.flowSeconds : 0.0);
}

}  // namespace trl::tools
