// Fuzz target of the .flo reader: the library's COpticFlow::readMiddlebury and the tools'
// readFlow in front of it. Beyond what the sanitizers catch, a file either is read whole (the
// tag, positive extents and exactly their data, returned bit for bit) or is refused by both.
#include <cstdint>
#include <cstring>

#include "flow/COpticFlowPart.h"
#include "fuzz/fuzz_file.h"
#include "io/flow_io.h"
#include "io/image_io.h"

namespace {

// What a sound reader must accept: the tag, two positive extents and exactly their data.
bool wellFormed(const std::uint8_t* data, std::size_t size, std::int32_t& width,
                std::int32_t& height) {
  if (size < 12 || std::memcmp(data, "PIEH", 4) != 0) return false;
  std::memcpy(&width, data + 4, 4);
  std::memcpy(&height, data + 8, 4);
  return width > 0 && height > 0 && 2LL * width * height < (1LL << 31) &&
         static_cast<long long>(size) == 12 + 8LL * width * height;
}

// The flow holds the file's floats, u and v interleaved row by row.
bool holdsTheData(const CTensor<float>& flow, const std::uint8_t* data, int width, int height) {
  if (flow.xSize() != width || flow.ySize() != height || flow.zSize() != 2) return false;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 2; ++c) {
        const float value = flow(x, y, c);
        if (std::memcmp(&value, data + 12 + 4 * (2 * (std::size_t(y) * width + x) + c), 4) != 0)
          return false;
      }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static trl::fuzz::InputFile file;
  const std::string& name = file.hold(data, size);
  std::int32_t width = 0, height = 0;
  const bool valid = wellFormed(data, size, width, height);

  CTensor<float> flow(1, 1, 1, 7.0f);
  const bool read = COpticFlow::readMiddlebury(name.c_str(), flow);
  if (read != valid) trl::fuzz::wrongResult();
  if (read && !holdsTheData(flow, data, width, height)) trl::fuzz::wrongResult();

  try {
    const CTensor<float> viaTools = trl::tools::readFlow(name);
    if (!valid || !holdsTheData(viaTools, data, width, height)) trl::fuzz::wrongResult();
  } catch (const trl::tools::FileError&) {
    if (valid) trl::fuzz::wrongResult();
  }
  return 0;
}
