/*
 * Turns a planar colour image into one grey value per pixel, first as a float mean and then, from
 * that result, as bytes. checkImagePair tests the extents that greyOf relies on, since greyOf
 * reads three whole planes without looking at zSize.
 */
#include "keypoints/keypoints_image.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace trl::keypoints {

void checkImagePair(const char* who, const CTensor<float>& image1, const CTensor<float>& image2) {
  auto extents = [](const CTensor<float>& t) {
    return std::to_string(t.xSize()) + " x " + std::to_string(t.ySize()) + " x " +
           std::to_string(t.zSize());
  };
  // The channel counts may differ between the images, as long as each has three.
  if (image1.xSize() <= 0 || image1.ySize() <= 0 || image1.zSize() < 3 ||
      image1.xSize() != image2.xSize() || image1.ySize() != image2.ySize() || image2.zSize() < 3)
    throw std::invalid_argument(std::string(who) +
                                ": needs two colour images of one size (x by y by 3), got " +
                                extents(image1) + " and " + extents(image2));
}

std::vector<float> greyOf(const CTensor<float>& image) {
  const size_t plane = static_cast<size_t>(image.xSize()) * image.ySize();
  const float* d = image.data();
  std::vector<float> grey(plane);
  for (size_t i = 0; i < plane; ++i) grey[i] = (d[i] + d[plane + i] + d[2 * plane + i]) / 3.0f;
  return grey;
}

std::vector<std::uint8_t> grey8Of(const std::vector<float>& grey) {
  std::vector<std::uint8_t> out(grey.size());
  for (size_t i = 0; i < grey.size(); ++i) {
    // NaN and both infinities become 0, because lround has no defined result for them.
    const float g = std::isfinite(grey[i]) ? grey[i] : 0.0f;
    // Halves round away from zero, so 127.5 gives 128.
    out[i] = static_cast<std::uint8_t>(std::clamp(std::lround(g), 0L, 255L));
  }
  return out;
}

}  // namespace trl::keypoints
