/*
 * Checks the text format of track files from both sides: the exact bytes written, the values read
 * back, the error for each kind of malformed text, and what remains on disk after a failure. A
 * file holds the frame count, the track count, then for each track a line with label and length
 * and one "x y frame" line per point. Each test works in its own folder, so a directory listing
 * shows whatever a writer left there. The first test fixes the bytes that one sample set must
 * give, and both ways of writing are held to them.
 */
#include "track/track_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace trl::track {
namespace {

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards.
class TrackFile : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart, and the test name
    // separates the tests within one process.
    mFolder =
        fs::temp_directory_path() / ("trell_track_file_" + std::to_string(::getpid()) + "_" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a run that was killed before TearDown may have left a folder of
    // this name; remove_all does nothing if there is none.
    fs::remove_all(mFolder);
    fs::create_directories(mFolder);
  }
  void TearDown() override { fs::remove_all(mFolder); }

  std::string path(const std::string& name) const { return (mFolder / name).string(); }
  std::string write(const std::string& name, const std::string& text) const {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a test opens the path. Binary mode keeps "\r\n" and "\n" as the test spelled them.
    std::ofstream(path(name), std::ios::binary) << text;
    return path(name);
  }
  // A file that cannot be opened gives an empty string, the same as an empty file.
  static std::string contents(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(mFolder))
      names.push_back(entry.path().filename().string());
    // directory_iterator promises no order, so the names are sorted to compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path mFolder;
};

// The last two tracks both reach frame 4, the last of 5: label 7 has three points from frame 2,
// label -2 one point in frame 4. The coordinates include a tiny value, one just below 640 and a
// negative zero, which are easily lost in decimal text.
TrackSet sampleSet() {
  TrackSet set;
  set.frameCount = 5;
  set.tracks.push_back({.label = 0, .firstFrame = 0, .points = {{1.5f, 2}, {2.25f, 3}}});
  set.tracks.push_back({.label = 7,
                        .firstFrame = 2,
                        .points = {{0.1f, 1e-7f}, {639.99994f, 479.5f}, {-0.0f, 3.1415927f}}});
  set.tracks.push_back({.label = -2, .firstFrame = 4, .points = {{12, 13}}});
  return set;
}

TEST_F(TrackFile, WritesThePlainFormatAndReadsItBackBitForBit) {
  const TrackSet set = sampleSet();
  writeTracks(path("t.txt"), set);
  // The third field is firstFrame plus the point's index, so label 7 gets frames 2, 3 and 4.
  EXPECT_EQ(contents(path("t.txt")),
            "5\n3\n"
            "0 2\n1.5 2 0\n2.25 3 1\n"
            "7 3\n0.1 1e-07 2\n639.99994 479.5 3\n-0 3.1415927 4\n"
            "-2 1\n12 13 4\n");
  const TrackSet back = readTracks(path("t.txt"));
  EXPECT_EQ(back.frameCount, 5);
  EXPECT_EQ(back.tracks, set.tracks);
  EXPECT_EQ(listing(), std::vector<std::string>{"t.txt"});  // no temporary file left

  // The streaming writer gives the same file; an empty set is valid too.
  {
    TrackFileWriter writer(path("s.txt"));
    for (const Track& t : set.tracks) writer.add(t);
    EXPECT_EQ(writer.trackCount(), 3);
    // The frame count stands on the first line of the file but is given only here, after all
    // tracks were added.
    writer.commit(5);
  }
  EXPECT_EQ(contents(path("s.txt")), contents(path("t.txt")));
  writeTracks(path("e.txt"), {});
  EXPECT_EQ(contents(path("e.txt")), "0\n0\n");
  EXPECT_TRUE(readTracks(path("e.txt")).tracks.empty());
}

TEST_F(TrackFile, ReaderToleratesBlankLinesAndOtherSpacing) {
  const TrackSet set = readTracks(write("w.txt", "3\r\n\n1\n  4 2 \n1\t2 1\n 3 4e0   2\n\n\n"));
  ASSERT_EQ(set.tracks.size(), 1u);
  EXPECT_EQ(set.tracks[0].label, 4);
  // No line states the first frame; it comes from the third field of the track's first point,
  // "1\t2 1".
  EXPECT_EQ(set.tracks[0].firstFrame, 1);
  EXPECT_EQ(set.tracks[0].points[1], (TrackPoint{3, 4}));
}

TEST_F(TrackFile, MalformedFilesAreRejectedWithTheLine) {
  // The message is a regular expression that must match to the end, which is why one row escapes
  // its parentheses. Text that ends too early is reported on the line after the last one: six
  // lines that stop inside a track give 7.
  struct Case {
    const char* name;
    const char* text;
    const char* message;  // after "FILE:"
  } cases[] = {
      {"empty", "", "1: the file is empty: expected the number of frames"},
      {"non-numeric frames", "ten\n0\n", "1: the number of frames is not a whole number: \"ten\""},
      {"two numbers on line 1", "10 3\n0\n", "1: expected the number of frames, found \"10 3\""},
      {"negative frames", "-1\n0\n", "1: the number of frames -1 is out of range"},
      {"no track count", "10\n", "2: the file ends before the number of tracks"},
      {"negative track count", "10\n-2\n", "2: the number of tracks -2 is out of range"},
      {"negative length", "10\n1\n0 -3\n",
       "3: track 1 of 1 has length -3: at least one point is needed"},
      {"length beyond the frames", "2\n1\n0 3\n",
       "3: track 1 of 1 has length 3, more than the 2 frames"},
      {"fractional length", "10\n1\n0 2.5\n", "3: the length is not a whole number: \"2.5\""},
      {"non-numeric x", "10\n1\n0 1\nabc 2 0\n", "4: x is not a finite number: \"abc\""},
      {"infinite y", "10\n1\n0 1\n1 inf 0\n", "4: y is not a finite number: \"inf\""},
      {"point with two fields", "10\n1\n0 1\n1 2\n", "4: expected \"x y frame\", found \"1 2\""},
      {"frame outside", "10\n1\n0 1\n1 2 10\n", "4: frame 10 is outside the sequence of 10 frames"},
      {"frames out of order", "10\n1\n0 2\n1 2 3\n1 2 5\n",
       "5: frame 5 does not follow frame 3 of track 1 of 1"},
      {"short: ends inside a track", "10\n2\n0 1\n1 2 0\n0 3\n1 1 0\n",
       "7: the file ends inside track 2 of 2 \\(after 1 of 3 points\\)"},
      {"short: a track missing", "10\n2\n0 1\n1 2 0\n", "5: the file ends before track 2 of 2"},
      {"text after the tracks", "10\n1\n0 1\n1 2 0\n0 1\n",
       "5: unexpected text after the last of 1 tracks"},
  };
  for (const Case& c : cases) {
    const std::string file = write("bad.txt", c.text);
    try {
      readTracks(file);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const TrackFileError& e) {
      // The dots in the file path are escaped so that they match literally.
      EXPECT_TRUE(std::regex_match(
          e.what(),
          std::regex(std::regex_replace(file, std::regex("[.]"), "\\.") + ":" + c.message)))
          << c.name << ": " << e.what();
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << c.name;
    }
  }
}

TEST_F(TrackFile, FailuresLeaveNoFileBehind) {
  // Missing folder, a folder as target, an unreadable name.
  EXPECT_THROW(TrackFileWriter(path("nowhere/t.txt")), TrackFileError);
  fs::create_directory(path("sub"));
  // A folder as target is refused on construction, before a track is added.
  EXPECT_THROW(TrackFileWriter(path("sub")), TrackFileError);
  EXPECT_THROW(readTracks(path("missing.txt")), TrackFileError);
  EXPECT_THROW(readTracks(path("sub")), TrackFileError);

  // A writer given up before commit leaves the old file as it was and no
  // temporary file.
  write("t.txt", "old");
  {
    TrackFileWriter writer(path("t.txt"));
    // The writer goes out of scope without commit, which must discard what was added.
    writer.add(sampleSet().tracks[0]);
  }
  EXPECT_EQ(contents(path("t.txt")), "old");
  // A track beyond the frames, or one without points, is refused.
  {
    TrackFileWriter writer(path("t.txt"));
    writer.add(sampleSet().tracks[1]);
    // This track covers frames 2 to 4 and needs 5 frames, so a count of 4 is one too few.
    EXPECT_THROW(writer.commit(4), std::invalid_argument);
    EXPECT_THROW(writer.add(Track{}), std::invalid_argument);
  }
  TrackSet bad = sampleSet();
  bad.tracks[1].points.clear();
  EXPECT_THROW(writeTracks(path("t.txt"), bad), std::invalid_argument);
  EXPECT_EQ(contents(path("t.txt")), "old");
  // The exact list also shows that the failed attempts left no temporary file and did not create
  // "nowhere".
  EXPECT_EQ(listing(), (std::vector<std::string>{"sub", "t.txt"}));
}

}  // namespace
}  // namespace trl::track
