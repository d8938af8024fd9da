// Debugging aids: the greymap dump's scaling, header and range line, and the
// printed window of values.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "flow/COpticFlowPart.h"

namespace {

namespace fs = std::filesystem;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Runs print_image_cpu on a temporary file and returns the file's bytes; the captured console text
// comes back through printed. The process id in the name keeps parallel test processes apart,
// while calls within one process reuse the same file.
std::string dump(std::vector<float> values, int height, int width, std::string* printed) {
  const std::string name =
      (fs::temp_directory_path() / ("trell_pgm_" + std::to_string(getpid()) + ".pgm")).string();
  CaptureStdout();
  print_image_cpu(values.data(), name.c_str(), height, width);
  *printed = GetCapturedStdout();
  std::ifstream in(name, std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  // The bytes are already in memory, so the file can go; the next case then cannot pick up old
  // content.
  fs::remove(name);
  *printed = printed->substr(name.size());  // drop the file name
  return bytes;
}

TEST(PrintImageCpu, ScalesToTheRangeAndWritesGreymap) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<float> values;
    int height, width;
    // Pixels are held in a std::string built from a list or a count, because zero bytes are valid
    // pixels and a plain literal would end at the first one.
    std::string range, pixels;
  };
  const Case cases[] = {
      {"0 1 2 255", {0, 1, 2, 255}, 2, 2, "255.000000", {0, 1, 2, '\xff'}},
      // 20.5 - 10.9 truncates to 9: 9 / 9.6 * 255 = 239, not 255
      {"differences truncated first", {10.9f, 11.8f, 20.5f}, 1, 3, "9.600000", {0, 0, '\xef'}},
      {"constant image", {7, 7, 7, 7, 7, 7}, 3, 2, "0.000000", std::string(6, '\0')},
      {"no pixels", {}, 0, 4, "-2000000000.000000", ""},
      {"NaN and infinity", {0, nan, 2, inf}, 1, 4, "inf", std::string(4, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string printed;
    const std::string bytes = dump(c.values, c.height, c.width, &printed);
    EXPECT_EQ(printed, ", range = " + c.range + "\n");
    // The header has width before height, the reverse of the argument order. The constant image, 3
    // high and 2 wide, tells them apart: its header reads P5, 2, 3, 255.
    EXPECT_EQ(bytes, "P5\n" + std::to_string(c.width) + "\n" + std::to_string(c.height) +
                         "\n255\n" + c.pixels);
  }
}

// A single value has range 0. The range line comes first and the failure message follows it.
TEST(PrintImageCpu, ReportsFileItCannotOpen) {
  float value = 1;
  CaptureStdout();
  print_image_cpu(&value, "/nonexistent-dir/x.pgm", 1, 1);
  EXPECT_EQ(GetCapturedStdout(),
            "/nonexistent-dir/x.pgm, range = 0.000000\n"
            "Could not open /nonexistent-dir/x.pgm\n");
}

TEST(SliceImage, PrintsTheWindowRowByRow) {
  // 4 x 3 image, value 10 y + x
  std::vector<float> data(12);
  // The value spells out its position: 21 is row 2, column 1.
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) data[y * 4 + x] = 10.0f * y + x;
  struct Case {
    int x0, y0, x1, y1;
    std::string expected;
  };
  // Windows are half-open: from (1, 1) to (3, 3) covers columns 1 and 2 of rows 1 and 2.
  const Case cases[] = {
      {1, 1, 3, 3, "11.000000 12.000000 \n21.000000 22.000000 \n"},
      {0, 0, 1, 1, "0.000000 \n"},
      {2, 0, 2, 2, "\n\n"},  // empty x range: still one line per row
      {0, 2, 4, 2, ""},      // y0 >= y1: nothing
      {0, 2, 4, 1, ""},
  };
  for (const Case& c : cases) {
    CaptureStdout();
    // The 99 matches neither extent of the image; the expected text depends on the row length 4
    // and the window alone.
    slice_image(data.data(), 99, 4, c.x0, c.y0, c.x1, c.y1);
    EXPECT_EQ(GetCapturedStdout(), c.expected) << c.x0 << " " << c.y0 << " " << c.x1 << " " << c.y1;
  }
}

}  // namespace
