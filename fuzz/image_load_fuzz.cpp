// Fuzz target of the tools' image loading (PNG, JPEG, PBM/PGM/PPM, PAM through
// trl::tools::loadImage). Beyond what the sanitizers catch: a file is either refused with a
// FileError or read into a three-channel image within the size limits whose samples are finite
// and lie in 0..255.
#include <cmath>
#include <cstdint>

#include "fuzz/fuzz_file.h"
#include "io/image_io.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static trl::fuzz::InputFile file;
  const std::string& name = file.hold(data, size);
  try {
    const CTensor<float> image = trl::tools::loadImage(name);
    if (image.zSize() != 3 || image.xSize() < 1 || image.ySize() < 1 ||
        image.xSize() > trl::tools::kMaxImageSide || image.ySize() > trl::tools::kMaxImageSide ||
        static_cast<long long>(image.xSize()) * image.ySize() > trl::tools::kMaxImagePixels)
      trl::fuzz::wrongResult();
    for (int i = 0; i < image.size(); ++i)
      if (!(image[i] >= 0.0f && image[i] <= 255.0f)) trl::fuzz::wrongResult();
  } catch (const trl::tools::FileError&) {
  }
  return 0;
}
