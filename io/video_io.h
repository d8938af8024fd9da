// Video files through FFmpeg's libraries: decoding to RGB frames and
// encoding RGB frames, for the frame sources and the pictures of the tools.
#pragma once

#include <memory>
#include <string>

#include "containers/CTensor.h"
#include "io/frame_source.h"

namespace trl::tools {

// The frames of a video file, decoded in order and converted to RGB.
// Throws FileError when the file cannot be opened or has no video stream
// FFmpeg can decode.
std::unique_ptr<FrameSource> openVideo(const std::string& fileName);

// FFmpeg's own log lines are turned off (they would add to the tools' one-line
// errors); what goes wrong is reported through FileError.

// Frames per second of a video made from pictures that carry no timing (a folder of frames).
inline constexpr double kDefaultVideoRate = 25;
// Highest rate a video may be written at (high-speed cameras stay well below it).
inline constexpr double kMaxVideoRate = 1000;

// Encodes frames of one size into a video file. The container follows the
// name's extension; ".mkv" gets the lossless FFV1 codec in RGB (the frames
// decode to the same pixels), other containers their default video codec
// in YUV 4:2:0 (which needs even sides: an odd width or height loses its
// last column or row). Written under a temporary name beside the target and renamed
// by finish(); without it (an error, an exception) no file is left.
class VideoWriter {
 public:
  // Frames play at framesPerSecond (a fraction such as 29.97 is kept as 30000/1001).
  // Throws FileError (a folder that cannot be written, a container or codec
  // FFmpeg lacks) or std::invalid_argument (sides under 2, a frame rate
  // outside 0 to kMaxVideoRate).
  VideoWriter(const std::string& fileName, int width, int height,
              double framesPerSecond = kDefaultVideoRate);
  ~VideoWriter();
  VideoWriter(const VideoWriter&) = delete;
  VideoWriter& operator=(const VideoWriter&) = delete;

  // A three-channel frame of the writer's size, values rounded and clamped
  // to 0..255. Throws FileError or std::invalid_argument.
  void add(const CTensor<float>& frame);
  // Flushes the encoder, closes the file and renames it. Throws FileError.
  void finish();

 private:
  struct State;
  std::unique_ptr<State> mState;
};

}  // namespace trl::tools
