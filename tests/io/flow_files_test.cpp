/*
 * Checks how a computed flow is scored against a reference and how flow fields are stored in .flo
 * files. The scoring tests build tiny fields by hand, so each expected mean and share can be
 * worked out on paper. The file tests each run in a temporary folder of their own, which lets them
 * count what a write leaves behind. Broken files are put together from raw bytes, and the error
 * text is checked along with the exception type.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "io/flow_io.h"
#include "io/image_io.h"
#include "scene/scene.h"
#include "view/flow_eval.h"

namespace trl::tools {
namespace {

namespace fs = std::filesystem;

// Vectors are listed row by row: with w = 4 the sixth one (i = 5) lands at x = 1, y = 1. Pass
// exactly w * h of them, since the loop neither checks the count nor fills gaps.
CTensor<float> field(int w, int h, std::initializer_list<std::pair<float, float>> vectors) {
  CTensor<float> f(w, h, 2);
  int i = 0;
  for (auto [u, v] : vectors) {
    f(i % w, i / w, 0) = u;
    f(i % w, i / w, 1) = v;
    ++i;
  }
  return f;
}

TEST(EvaluateFlow, SkipsUnknownReferenceAndCountsStrictlyAbove) {
  // Endpoint errors 0, 0.5, 2, 4, 6 on the known pixels; one reference vector
  // unknown on each side of zero.
  const CTensor<float> reference = field(
      4, 2,
      {{1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {kUnknownFlow, kUnknownFlow}, {-2e9f, 0}, {1, 0}});
  const CTensor<float> flow =
      field(4, 2, {{1, 0}, {1.5f, 0}, {1, 2}, {1, -4}, {7, 0}, {3, 3}, {5, 5}, {1, 0}});
  const FlowErrors e = evaluateFlow(flow, reference);
  EXPECT_EQ(e.pixels, 8);
  EXPECT_EQ(e.known, 6);
  // The sum 0 + 0.5 + 2 + 4 + 6 + 0 is divided by the six known pixels, not by all eight. The flow
  // vectors (3, 3) and (5, 5) sit on unknown references and add nothing.
  EXPECT_DOUBLE_EQ(e.endpointError, 12.5 / 6);
  EXPECT_DOUBLE_EQ(e.above1, 3.0 / 6);
  EXPECT_DOUBLE_EQ(e.above3, 2.0 / 6);
  EXPECT_DOUBLE_EQ(e.above5, 1.0 / 6);
  // Angles of (u, v, 1) against (1, 0, 1): 0, 11.31, 54.74, 70.53, 36.87, 0 degrees.
  EXPECT_NEAR(e.angularError, (11.3099 + 54.7356 + 70.5288 + 36.8699) / 6, 1e-3);

  // An error of exactly 1, 3 or 5 pixels is not above it.
  const CTensor<float> exact = field(3, 1, {{0, 0}, {0, 0}, {0, 0}});
  const FlowErrors edges = evaluateFlow(field(3, 1, {{1, 0}, {0, 3}, {3, 4}}), exact);
  EXPECT_DOUBLE_EQ(edges.above1, 2.0 / 3);
  EXPECT_DOUBLE_EQ(edges.above3, 1.0 / 3);
  EXPECT_DOUBLE_EQ(edges.above5, 0);
}

// A NaN, infinite or 1e10 vector in the computed flow once scored as a number (11111111 px).
TEST(EvaluateFlow, UnknownAndNonFiniteFlowVectorsAreCountedAndLeftOut) {
  const float nan = std::nanf(""), inf = INFINITY;
  const CTensor<float> reference = field(3, 2, {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}});
  const CTensor<float> flow =
      field(3, 2, {{3, 4}, {nan, 0}, {0, inf}, {kUnknownFlow, 0}, {0, -2e9f}, {0, 0}});
  const FlowErrors e = evaluateFlow(flow, reference);
  EXPECT_EQ(e.pixels, 6);
  // All six references are known here, so this count also excludes pixels whose computed vector is
  // unusable. Only (3, 4) and (0, 0) remain, with errors 5 and 0, hence the mean of 2.5.
  EXPECT_EQ(e.known, 2);
  EXPECT_EQ(e.unknownFlow, 4);
  EXPECT_DOUBLE_EQ(e.endpointError, 2.5);
  EXPECT_DOUBLE_EQ(e.above3, 0.5);
  // (3, 4, 1) against (0, 0, 1): acos(1 / sqrt 26); the exact pixel adds 0.
  EXPECT_NEAR(e.angularError, 78.6901 / 2, 1e-3);

  // With nothing left to score the means are NaN; a 0 would read as a perfect result.
  const FlowErrors none = evaluateFlow(field(1, 1, {{nan, nan}}), field(1, 1, {{0, 0}}));
  EXPECT_EQ(none.known, 0);
  EXPECT_EQ(none.unknownFlow, 1);
  EXPECT_TRUE(std::isnan(none.endpointError));
  EXPECT_TRUE(std::isnan(none.angularError));
}

TEST(EvaluateFlow, NoKnownReferenceGivesNaN) {
  // One unknown component is enough to make the whole vector unknown.
  const FlowErrors e = evaluateFlow(field(1, 1, {{0, 0}}), field(1, 1, {{kUnknownFlow, 0}}));
  EXPECT_EQ(e.known, 0);
  EXPECT_TRUE(std::isnan(e.endpointError));
  EXPECT_TRUE(std::isnan(e.angularError));
}

TEST(EvaluateFlow, RejectsFieldsOfDifferentShapes) {
  // Both fields have 12 elements, so comparing total sizes would not be enough. The second pair
  // agrees in shape but has three planes instead of two.
  EXPECT_THROW(evaluateFlow(CTensor<float>(3, 2, 2, 0.0f), CTensor<float>(2, 3, 2, 0.0f)),
               std::invalid_argument);
  EXPECT_THROW(evaluateFlow(CTensor<float>(3, 2, 3, 0.0f), CTensor<float>(3, 2, 3, 0.0f)),
               std::invalid_argument);
}

class FlowFiles : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the string must be writable and is read back
    // afterwards.
    std::string pattern = (fs::temp_directory_path() / "trell-flow-files-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder = pattern;
  }
  void TearDown() override { fs::remove_all(folder); }

  std::string write(const std::string& name, const std::string& content) {
    const std::string path = (folder / name).string();
    // The temporary stream closes at the end of the statement, so the file is complete when the
    // path is returned. Binary mode keeps newline bytes as they are.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  fs::path folder;
};

// Builds the 12-byte header: the tag, then width and height with the lowest byte first on any
// host. The cast to unsigned lets negative sizes through, so -2 becomes FE FF FF FF.
std::string header(std::int32_t w, std::int32_t h) {
  std::string s = "PIEH";
  for (std::int32_t v : {w, h})
    for (int i = 0; i < 4; ++i)
      s.push_back(static_cast<char>(static_cast<std::uint32_t>(v) >> (8 * i)));
  return s;
}

TEST_F(FlowFiles, RoundTripKeepsEveryValue) {
  const Scene scene = makeScene({.width = 37, .height = 23, .seed = 2, .objectCount = 1});
  const std::string path = (folder / "truth.flo").string();
  writeFlow(scene.flow, path);
  const CTensor<float> back = readFlow(path);
  ASSERT_EQ(back.xSize(), 37);
  ASSERT_EQ(back.ySize(), 23);
  ASSERT_EQ(back.zSize(), 2);
  EXPECT_EQ(std::memcmp(back.data(), scene.flow.data(), sizeof(float) * back.size()), 0);
  // 12 header bytes plus two floats per pixel: 12 + 8 * 851 = 6820.
  EXPECT_EQ(fs::file_size(path), 12u + 8u * 37 * 23);
  // The flow file must be the only entry, so a temporary file left by the writer would fail here.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(FlowFiles, BrokenFilesAreRejectedWithAReason) {
  struct Case {
    const char* name;
    std::string content;
    const char* message;
  } cases[] = {
      {"empty", "", "not a .flo flow file"},
      {"png", "\x89PNG\r\n\x1a\n", "not a .flo flow file"},
      {"cut", "PIEH\x02\x00", "header cut short"},
      {"negative", header(-2, 1), "invalid size -2x1"},
      {"huge", header(40000, 40000), "invalid size"},
      {"short", header(2, 1) + std::string(15, '\0'), "27 bytes, 28 expected for 2x1"},
      {"long", header(2, 1) + std::string(17, '\0'), "29 bytes, 28 expected for 2x1"},
  };
  // The negative and huge cases consist of a header only, so their message shows that the size is
  // checked before the file length. A 2x1 field needs 12 + 16 = 28 bytes, which the last two cases
  // miss by one either way.
  for (const Case& c : cases) {
    const std::string path = write(c.name, c.content);
    try {
      readFlow(path);
      // Does not end the test, so the remaining cases still run.
      ADD_FAILURE() << c.name;
    } catch (const FileError& e) {
      // rfind from position 0 can match only at the start, so this requires the message to begin
      // with the path.
      EXPECT_EQ(std::string(e.what()).rfind(path + ": ", 0), 0u) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(readFlow((folder / "missing.flo").string()), FileError);
  EXPECT_THROW(readFlow(folder.string()), FileError);
}

TEST_F(FlowFiles, WriteFlowChecksItsInputAndFolder) {
  EXPECT_THROW(writeFlow(CTensor<float>(2, 2, 3, 0.0f), (folder / "a.flo").string()),
               std::invalid_argument);
  // The folder "no" does not exist, and the writer must report that instead of creating it.
  EXPECT_THROW(writeFlow(CTensor<float>(2, 2, 2, 0.0f), (folder / "no" / "a.flo").string()),
               FileError);
  // Neither refused call may leave a file or folder behind.
  EXPECT_TRUE(fs::is_empty(folder));
}

}  // namespace
}  // namespace trl::tools
