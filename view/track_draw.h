// Pictures of point trajectories: a frame, dimmed, with each live track's
// last positions drawn as a tail, and the forward-backward check of a pair
// as a black and white mask.
#pragma once

#include <vector>

#include "containers/CMatrix.h"
#include "containers/CTensor.h"
#include "track/tracker.h"

namespace trl::tools {

// Positions of a track drawn as its tail, the current one included.
inline constexpr int kTailLength = 10;

enum class TailColor {
  kMotion,  // the flow colour code of the tail's mean motion per frame
  kLength,  // by the track's age: blue when new, through green, red from 50 frames on
};

// The frame (three channels, 0..255) at 60 % brightness with the tail of
// every track alive in frame `frame`: lines through its positions in the
// last kTailLength frames and a dot at the current one. With kMotion, a
// motion of `motionScale` pixels per frame or more shows at full
// brightness; slower tails fade towards white, so that none vanishes on the
// dark picture.
CTensor<float> drawTracks(const CTensor<float>& image, const std::vector<track::Track>& live,
                          int frame, TailColor color, float motionScale = 4.0f);

// White (255) where the mask is set, black elsewhere, three channels.
CTensor<float> maskImage(const CMatrix<unsigned char>& mask);

}  // namespace trl::tools
