// The grey image the keypoint stage works on: the mean of the three colour planes of a
// CTensor<float> (0..255), as floats and as the 8-bit image that SIFT takes; and the input
// rules both images of a pair must meet.
#pragma once

#include <cstdint>
#include <vector>

#include "containers/CTensor.h"

namespace trl::keypoints {

// Throws std::invalid_argument, naming `who` and the sizes, unless both images have at
// least three channels, equal extents and a positive size.
void checkImagePair(const char* who, const CTensor<float>& image1, const CTensor<float>& image2);

// Row-major grey values (r + g + b) / 3 of the first three channels.
std::vector<float> greyOf(const CTensor<float>& image);

// The grey values rounded and clamped to 0..255.
std::vector<std::uint8_t> grey8Of(const std::vector<float>& grey);

}  // namespace trl::keypoints
