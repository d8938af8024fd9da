// Frame sequences: a folder of images (in natural order, so
// that frame2 comes before frame10), a printf-style pattern such as
// frames/%05d.png, or a video file decoded with FFmpeg's libraries; with a
// selection of the frames to use (first, how many, every n-th).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "containers/CTensor.h"

namespace trl::tools {

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // Reads the next frame (width x height x 3, values 0..255) into `frame`;
  // false at the end of the sequence. Throws FileError.
  virtual bool next(CTensor<float>& frame) = 0;
  // Passes over the next frame, as cheaply as the input allows; false at the end.
  virtual bool skip() {
    CTensor<float> frame;
    return next(frame);
  }
  // The frame last read or skipped, for messages: a file name, or the video's
  // name with the frame's number.
  virtual std::string frameName() const = 0;
  // Frames per second of the source, or 0 where it has no timing (image files).
  virtual double framesPerSecond() const { return 0; }
  // The files the source reads (its frames, or the video), for the checks that no output
  // overwrites one of them.
  virtual std::vector<std::string> inputFiles() const = 0;
  // Files of a frame folder passed over because their names are not those of images.
  virtual std::vector<std::string> skippedFiles() const { return {}; }
  // How many frames the source holds from its start, or -1 where that is not
  // known before reading them.
  virtual long long frameCountHint() const { return -1; }
};

struct FrameSelection {
  int start = 0;  // frames of the input passed over first
  int count = 0;  // frames to use at most; 0: all
  int step = 1;   // use every step-th frame
};

// Whether two names sort in natural order: runs of digits compare as numbers
// ("frame2" < "frame10"; at equal values, fewer leading zeros first), the
// rest character by character.
bool naturalLess(const std::string& a, const std::string& b);

// Whether a file name ends in an image extension the tools read (.png, .jpg, .jpeg, .pbm,
// .pgm, .ppm, .pnm; any case).
bool hasImageExtension(const std::string& fileName);

// "passed over 2 files that are not images, such as README.txt" for a non-empty list.
std::string describeSkipped(const std::vector<std::string>& skipped);

// The frame files of a folder in natural order: its files that are not hidden and whose
// names are those of images (sub-folders and names starting with '.' are left out; other
// files go to `skipped` when given). Throws FileError when the folder cannot be read.
std::vector<std::string> folderFrames(const std::string& folder,
                                      std::vector<std::string>* skipped = nullptr);

// Opens `input`: an existing folder, a pattern with one %d-style conversion
// (%d, %5d, %05d; %% for a '%'), whose numbering starts at the first of 0 to
// 4 that exists and ends at the first missing number, or a video file.
// Throws FileError for an input that does not exist, an empty folder, a bad
// pattern or one that names no file, a single image, or a file that is
// neither an image nor a video FFmpeg can decode; std::invalid_argument for
// a selection with start < 0, count < 0 or step < 1.
std::unique_ptr<FrameSource> openFrames(const std::string& input,
                                        const FrameSelection& selection = {});

}  // namespace trl::tools
