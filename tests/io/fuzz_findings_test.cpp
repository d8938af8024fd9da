// Inputs the fuzz targets found faults with, each read as it was found; named after the fault.
// They matter most in the sanitizer build, which turns the faults back into failures.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "flow/COpticFlowPart.h"
#include "io/image_io.h"

namespace trl::tools {
namespace {

namespace fs = std::filesystem;

class FuzzFindings : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "trell-fuzz-findings-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder = pattern;
  }
  void TearDown() override { fs::remove_all(folder); }
  std::string write(const std::string& content) {
    const std::string path = (folder / "input").string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  fs::path folder;
};

// Every Netpbm header was read through PAM_STRUCT_SIZE, which reaches a member through a null
// pointer (undefined behaviour, reported by the sanitizer on the first Netpbm file).
TEST_F(FuzzFindings, NetpbmHeaderSizeWithoutNullPointerMemberAccess) {
  const CTensor<float> image = loadImage(write(std::string("P4\n9 1\n\xa5\x80", 9)));
  ASSERT_EQ(image.xSize(), 9);
  ASSERT_EQ(image.ySize(), 1);
  // Set bits are black.
  const std::vector<float> expected = {0, 255, 0, 255, 255, 0, 255, 0, 0};
  for (int x = 0; x < 9; ++x)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(image(x, 0, c), expected[x]) << x;
}

// A .flo header with both extents negative (-2^31) overflowed the pixel count before the
// extents were checked (undefined behaviour); it is refused as invalid extents.
TEST_F(FuzzFindings, FloHeaderWithTwoNegativeExtentsWithoutOverflow) {
  CTensor<float> flow(1, 1, 2, 7.0f);
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  const bool read = COpticFlow::readMiddlebury(
      write(std::string("PIEH\x00\x00\x00\x80\x00\x00\x00\x80", 12)).c_str(), flow);
  const std::string said =
      testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  EXPECT_FALSE(read);
  EXPECT_NE(said.find("invalid flow extents -2147483648 x -2147483648"), std::string::npos) << said;
  EXPECT_EQ(flow.xSize(), 1);
}

}  // namespace
}  // namespace trl::tools
