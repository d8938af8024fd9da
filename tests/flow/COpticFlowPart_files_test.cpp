// .flo files: the byte layout, round trips, the extension warning, and the
// reader's rejection of broken files without touching the caller's tensor.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "flow/COpticFlowPart.h"

namespace {

namespace fs = std::filesystem;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// A fresh directory per test, removed afterwards.
class FloFiles : public testing::Test {
 protected:
  // Process id and test name together keep parallel runs and different tests out of each other's
  // directory. Removing it first clears what an aborted run with the same id may have left.
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() / ("trell_flo_" + std::to_string(getpid()) + "_" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // Runs after a failed assertion or a skip in the test body as well, so the directory does not
  // outlive the test.
  void TearDown() override { fs::remove_all(dir_); }
  // Returns a temporary string, so path(...).c_str() is valid just until the end of the full
  // expression it appears in. Tests that need the name for longer store the string.
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

// A file that cannot be opened yields an empty string, which then fails the caller's size or
// content check.
std::string readBytes(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const std::string& name, const std::string& bytes) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file. On a pipe, that closing is what gives the reader its end of data.
  std::ofstream(name, std::ios::binary) << bytes;
}

// Little-endian encodings of the header fields and values.
std::string word(std::uint32_t value) {
  std::string bytes(4, '\0');
  // Shifting makes the result independent of the host's byte order: 2 becomes the bytes 02 00 00
  // 00.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  return bytes;
}
std::string floats(std::initializer_list<float> values) {
  std::string bytes;
  for (float v : values) {
    std::uint32_t bits;
    // Copies the bit pattern without converting the value: 1.0f is 0x3f800000 and is stored as 00
    // 00 80 3f.
    std::memcpy(&bits, &v, 4);
    bytes += word(bits);
  }
  return bytes;
}
// Builds the 12 header bytes: tag, width, height. The tag must have at least four characters. A
// negative extent wraps to its two's complement pattern, so -1 is written as four ff bytes.
std::string header(int width, int height, const char* tag = "PIEH") {
  return std::string(tag, 4) + word(static_cast<std::uint32_t>(width)) +
         word(static_cast<std::uint32_t>(height));
}

// Flow whose every element differs, with awkward values among them.
CTensor<float> sampleFlow(int width, int height) {
  CTensor<float> flow(width, height, 2);
  for (int i = 0; i < flow.size(); ++i) flow[i] = 0.25f * i - 7;
  flow[0] = -0.0f;
  flow[1] = 1e10f;  // an "unknown" marker must survive unchanged
  // NaN differs from itself and -0 equals 0 in a float comparison, so this flow has to be checked
  // with expectSameBits.
  flow[flow.size() - 1] = std::numeric_limits<float>::quiet_NaN();
  return flow;
}

// A failed extent check returns from this helper before memcmp could run over arrays of different
// sizes; the calling test continues.
void expectSameBits(const CTensor<float>& a, const CTensor<float>& b) {
  ASSERT_EQ(a.xSize(), b.xSize());
  ASSERT_EQ(a.ySize(), b.ySize());
  ASSERT_EQ(a.zSize(), b.zSize());
  EXPECT_EQ(std::memcmp(a.data(), b.data(), sizeof(float) * a.size()), 0);
}

// The tensor stores plane after plane, u = 1, 2 and then v = 3, 4, while the file stores pixel
// after pixel: 1, 3, 2, 4. Twelve header bytes and four floats make 28.
TEST_F(FloFiles, WritesTagExtentsAndInterleavedValues) {
  CTensor<float> flow(2, 1, 2);
  flow(0, 0, 0) = 1;
  flow(1, 0, 0) = 2;
  flow(0, 0, 1) = 3;
  flow(1, 0, 1) = 4;
  CaptureStdout();
  EXPECT_TRUE(COpticFlow::writeMiddlebury(flow, path("a.flo").c_str()));
  EXPECT_EQ(GetCapturedStdout(), "");
  const std::string bytes = readBytes(path("a.flo"));
  EXPECT_EQ(bytes.size(), 28u);
  EXPECT_EQ(bytes, header(2, 1) + floats({1, 3, 2, 4}));
}

// The tensor holds 1 x 2 x 3 = 6 values, but the file gets two per pixel, four in all.
TEST_F(FloFiles, WritesOnlyChannelsZeroAndOne) {
  CTensor<float> flow(1, 2, 3, 9.0f);
  EXPECT_TRUE(COpticFlow::writeMiddlebury(flow, path("b.flo").c_str()));
  EXPECT_EQ(readBytes(path("b.flo")), header(1, 2) + floats({9, 9, 9, 9}));
}

TEST_F(FloFiles, RoundTripRestoresExtentsAndBitsIntoAnyTensor) {
  const CTensor<float> original = sampleFlow(7, 5);
  CTensor<float> toWrite = original;
  ASSERT_TRUE(COpticFlow::writeMiddlebury(toWrite, path("r.flo").c_str()));
  EXPECT_EQ(readBytes(path("r.flo")).size(), 12u + 8 * 7 * 5);
  // Starts with other extents and another channel count, so the reader has to resize it to 7 x 5 x
  // 2.
  CTensor<float> read(3, 3, 3, 1.0f);
  ASSERT_TRUE(COpticFlow::readMiddlebury(path("r.flo").c_str(), read));
  expectSameBits(read, original);
}

TEST_F(FloFiles, ExtensionOtherThanFloWarnsAndStillWrites) {
  struct Case {
    const char* name;
    bool warns;
  };
  const Case cases[] = {{"out.png", true}, {"a.flo.tmp", true}, {"noextension", true},
                        {"x.FLO", true},   {"ok.flo", false},   {"dir.flo_", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CTensor<float> flow = sampleFlow(2, 2);
    const std::string name = path(c.name);
    CaptureStdout();
    EXPECT_TRUE(COpticFlow::writeMiddlebury(flow, name.c_str()));
    // The match is case-sensitive and looks at the end of the name, so both x.FLO and a.flo.tmp
    // warn. The warning changes neither the result nor the 44 bytes written.
    EXPECT_EQ(GetCapturedStdout(), c.warns ? name + " should have extension '.flo'\n" : "");
    EXPECT_EQ(readBytes(name).size(), 12u + 8 * 4);
  }
}

TEST_F(FloFiles, WriterReportsFilesItCannotOpenOrFill) {
  CTensor<float> flow = sampleFlow(3, 2);
  const std::string missing = path("no/such/dir/x.flo");
  CaptureStdout();
  EXPECT_FALSE(COpticFlow::writeMiddlebury(flow, missing.c_str()));
  EXPECT_EQ(GetCapturedStdout(), "Could not open " + missing + "\n");

  // Skipping returns from the test here, after the missing-directory check has already run.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  // Every byte is refused; the buffered data fails at the latest on closing.
  CaptureStdout();
  EXPECT_FALSE(COpticFlow::writeMiddlebury(flow, "/dev/full"));
  const std::string out = GetCapturedStdout();
  // Searches for the message instead of comparing the whole output, since /dev/full lacks the .flo
  // extension and so draws the extension warning too.
  EXPECT_NE(out.find("Problem writing /dev/full\n"), std::string::npos) << out;
}

TEST_F(FloFiles, WriterRejectsFlowWithoutTwoChannels) {
  CTensor<float> single(2, 2, 1, 0.0f);
  EXPECT_THROW(COpticFlow::writeMiddlebury(single, path("s.flo").c_str()), std::invalid_argument);
  // The channel check comes before the file is opened, so a rejected flow leaves no empty file
  // behind.
  EXPECT_FALSE(fs::exists(path("s.flo")));
}

// Every broken file is refused with a message; the tensor keeps its array and values.
TEST_F(FloFiles, ReaderRejectsBrokenFilesAndLeavesTensorUntouched) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;  // part of the printed line
  };
  // Extents are judged before the data: 2 * 32768 * 32768 is 2^31, one more than a 32-bit int
  // holds, and 2 * 65536 * 65536 = 2^33 would wrap to 0. After that the data length must match
  // exactly: 2 x 2 pixels need 32 bytes, so 24 is refused, and 1 x 1 needs 8, so 6, 9 and 12 are
  // refused.
  const Case cases[] = {
      {"empty file", "", "too short for a .flo header"},
      {"header cut short", header(2, 2).substr(0, 10), "too short for a .flo header"},
      {"wrong tag", header(1, 1, "PIEX") + floats({1, 2}), "no tag PIEH"},
      {"byte-swapped tag", header(1, 1, "HEIP") + floats({1, 2}), "no tag PIEH"},
      {"zero width", header(0, 3), "invalid flow extents 0 x 3"},
      {"negative height", header(2, -1) + floats({1, 2}), "invalid flow extents 2 x -1"},
      {"2wh = 2^31", header(32768, 32768), "invalid flow extents 32768 x 32768"},
      {"2wh overflows 32 bits", header(65536, 65536), "invalid flow extents 65536 x 65536"},
      {"data cut short", header(2, 2) + floats({1, 2, 3, 4, 5, 6}), "holds 24 bytes"},
      {"half a value missing", header(1, 1) + floats({1, 2}).substr(0, 6), "holds 6 bytes"},
      {"header only", header(1, 1), "holds 0 bytes"},
      {"trailing value", header(1, 1) + floats({1, 2, 3}), "holds 12 bytes"},
      {"trailing byte", header(1, 1) + floats({1, 2}) + "x", "holds 9 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = path("broken.flo");
    writeBytes(name, c.bytes);
    CTensor<float> flow(2, 1, 2, 5.0f);
    const float* array = flow.data();
    CaptureStdout();
    EXPECT_FALSE(COpticFlow::readMiddlebury(name.c_str(), flow));
    const std::string out = GetCapturedStdout();
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // message begins with the file name.
    EXPECT_EQ(out.rfind(name, 0), 0u) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    // An unchanged pointer shows that the array was not reallocated, which comparing values alone
    // would miss.
    EXPECT_EQ(flow.data(), array);
    EXPECT_EQ(flow.xSize(), 2);
    EXPECT_EQ(flow.ySize(), 1);
    EXPECT_EQ(flow.zSize(), 2);
    for (int i = 0; i < flow.size(); ++i) EXPECT_EQ(flow[i], 5.0f);
  }
}

TEST_F(FloFiles, ReaderReportsMissingFile) {
  const std::string name = path("missing.flo");
  CTensor<float> flow(1, 1, 2, 5.0f);
  CaptureStdout();
  EXPECT_FALSE(COpticFlow::readMiddlebury(name.c_str(), flow));
  EXPECT_EQ(GetCapturedStdout(), "Could not open " + name + "\n");
  EXPECT_EQ(flow[0], 5.0f);
}

// A pipe cannot be measured beforehand: the reader must still find short and long data.
TEST_F(FloFiles, ReaderChecksDataLengthOnStreamsThatCannotSeek) {
  struct Case {
    const char* what;
    std::string bytes;
    bool accepted;
  };
  const Case cases[] = {
      {"exact", header(2, 1) + floats({1, 3, 2, 4}), true},
      {"short", header(2, 1) + floats({1, 3, 2}), false},
      {"long", header(2, 1) + floats({1, 3, 2, 4, 0}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = path("pipe.flo");
    // mkfifo fails if the name already exists, so the pipe of the previous case has to go first.
    fs::remove(name);
    ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
    // Opening a pipe blocks until the other end is opened too, so writer and reader need separate
    // threads.
    std::thread writer([&] { writeBytes(name, c.bytes); });
    CTensor<float> flow(1, 1, 2, 5.0f);
    CaptureStdout();
    const bool accepted = COpticFlow::readMiddlebury(name.c_str(), flow);
    const std::string out = GetCapturedStdout();
    // Join before any assertion that can leave the test: destroying a thread that is still
    // joinable terminates the program, and the lambda refers to name and c of this iteration.
    writer.join();
    EXPECT_EQ(accepted, c.accepted) << out;
    if (c.accepted) {
      // Stops here on a wrong size, so the element reads below stay within the tensor.
      ASSERT_EQ(flow.size(), 4);
      EXPECT_EQ(flow(0, 0, 0), 1);
      EXPECT_EQ(flow(1, 0, 0), 2);
      EXPECT_EQ(flow(0, 0, 1), 3);
      EXPECT_EQ(flow(1, 0, 1), 4);
    } else {
      // A refused stream leaves the 1 x 1 x 2 tensor as it was, even though the wrong length shows
      // up only while reading.
      EXPECT_EQ(flow.size(), 2);
      EXPECT_EQ(flow[0], 5.0f);
    }
  }
}

}  // namespace
