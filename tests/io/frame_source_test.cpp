/*
 * Exercises openFrames on folders, numbered patterns, single images and videos, and checks which
 * frames come out, in what order and under what names. The PNG inputs are tiny images whose first
 * pixel holds a number, so the frames a source delivers can be compared as a list of integers. A
 * test fills its own temporary folder before it opens a source. Videos are made with VideoWriter
 * and read back, both whole and cut short.
 */
#include "io/frame_source.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "io/image_io.h"
#include "io/video_io.h"
#include "scene/scene.h"

namespace trl::tools {
namespace {

namespace fs = std::filesystem;

class FrameSources : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // files. A process id can recur, so SetUp also clears what an earlier run may have left under
    // the same name.
    mFolder =
        fs::temp_directory_path() / ("trell_frames_" + std::to_string(::getpid()) + "_" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(mFolder);
    fs::create_directories(mFolder);
  }
  void TearDown() override { fs::remove_all(mFolder); }
  std::string path(const std::string& name) const { return (mFolder / name).string(); }

  // An 8x6 image whose first pixel holds k.
  static CTensor<float> marked(int k) {
    CTensor<float> image(8, 6, 3, 10.0f);
    // Marks must be whole numbers from 0 to 255, since an 8-bit PNG brings back exactly those. A
    // mark of 10 equals the background, which does no harm because marks() reads just this pixel.
    image(0, 0, 0) = static_cast<float>(k);
    return image;
  }
  // The marks of every frame a source gives.
  static std::vector<int> marks(FrameSource& source) {
    std::vector<int> result;
    CTensor<float> frame;
    while (source.next(frame)) result.push_back(static_cast<int>(frame(0, 0, 0)));
    return result;
  }

  fs::path mFolder;
};

TEST(NaturalOrder, NumbersCompareByValue) {
  std::vector<std::string> names = {"frame10.png", "frame2.png",  "frame1.png", "frame02.png",
                                    "frame.png",   "a9b",         "a10",        "a9a",
                                    "b",           "frame100.png"};
  // Digit runs compare as numbers: a9b comes before a10 because 9 < 10. frame2 and frame02 have
  // equal values, and the one with fewer leading zeros goes first. frame.png precedes frame1.png
  // because '.' sorts before the digits.
  std::sort(names.begin(), names.end(), naturalLess);
  EXPECT_EQ(names,
            (std::vector<std::string>{"a9a", "a9b", "a10", "b", "frame.png", "frame1.png",
                                      "frame2.png", "frame02.png", "frame10.png", "frame100.png"}));
  EXPECT_FALSE(naturalLess("x7", "x7"));
  EXPECT_TRUE(naturalLess("x0000000000000000000009", "x10"));  // no overflow on long runs
}

TEST_F(FrameSources, FolderInNaturalOrderWithSelection) {
  // The numbers are not padded, so plain string order would put frame10 before frame2.
  for (int k = 1; k <= 12; ++k) writePng(marked(k), path("frame" + std::to_string(k) + ".png"));
  writePng(marked(99), path(".hidden.png"));
  fs::create_directory(path("draw"));
  // Files not named as images are passed over and listed; any case of an extension counts.
  std::ofstream(path("README.txt")) << "notes\n";
  std::ofstream(path("tracks")) << "no extension\n";
  writePng(marked(13), path("frame13.PNG"));
  auto all = openFrames(mFolder.string());
  EXPECT_EQ(marks(*all), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
  // The source is already drained here, so the hint is the size of the selection, not what
  // remains.
  EXPECT_EQ(all->frameCountHint(), 13);
  EXPECT_EQ(all->skippedFiles(), (std::vector<std::string>{path("README.txt"), path("tracks")}));
  EXPECT_EQ(describeSkipped(all->skippedFiles()),
            "passed over 2 files that are not images, such as README.txt");
  fs::remove(path("frame13.PNG"));
  // start counts from zero within the sorted list: indices 2, 5 and 8 are frame3, frame6 and
  // frame9.
  auto some = openFrames(mFolder.string(), {.start = 2, .count = 3, .step = 3});
  EXPECT_EQ(some->frameCountHint(), 3);
  EXPECT_EQ(marks(*some), (std::vector<int>{3, 6, 9}));
  EXPECT_EQ(some->frameName(), path("frame9.png"));
  // A count of 0 sets no limit. Index 10 is frame11, and the next index, 15, lies past the 12
  // files, so one frame remains.
  auto tail = openFrames(mFolder.string(), {.start = 10, .count = 0, .step = 5});
  EXPECT_EQ(tail->frameCountHint(), 1);
  EXPECT_EQ(marks(*tail), (std::vector<int>{11}));
  EXPECT_THROW(openFrames(mFolder.string(), {.step = 0}), std::invalid_argument);

  // A file that is not an image fails when its turn comes, with its name.
  std::ofstream(path("frame5.png")) << "not an image";
  // Opening succeeds because the contents are not decoded yet; the error comes from the fifth
  // next().
  auto broken = openFrames(mFolder.string());
  CTensor<float> frame;
  for (int k = 1; k <= 4; ++k) ASSERT_TRUE(broken->next(frame));
  try {
    broken->next(frame);
    ADD_FAILURE() << "read a text file as an image";
  } catch (const FileError& e) {
    EXPECT_EQ(std::string(e.what()),
              path("frame5.png") + ": not a PNG, JPEG or Netpbm (PBM, PGM, PPM) image");
  }
}

TEST_F(FrameSources, PrintfPatternStartsAtTheFirstNumberAndStopsAtAGap) {
  for (int k : {1, 2, 3, 4, 6}) {
    char name[32];
    std::snprintf(name, sizeof name, "f%03d.png", k);
    writePng(marked(k), path(name));
  }
  auto source = openFrames(path("f%03d.png"));
  EXPECT_EQ(marks(*source), (std::vector<int>{1, 2, 3, 4}));
  writePng(marked(7), path("50%_2.png"));
  // %% matches the one percent sign in the file name. The search for the first number passes the
  // missing 0 and 1 and finds 2; the 7 is the mark, not the number.
  EXPECT_EQ(marks(*openFrames(path("50%%_%d.png"))), std::vector<int>{7});
}

TEST_F(FrameSources, BadInputsAreOneLineErrors) {
  writePng(marked(1), path("single.png"));
  fs::create_directory(path("empty"));
  fs::create_directory(path("hidden_only"));
  writePng(marked(1), path("hidden_only/.a.png"));
  std::ofstream(path("notes.txt")) << "hello, not a video\n";
  std::ofstream(path("cut.mp4")) << std::string(200, '\0');
  // Pairs of an input and its expected message. An empty message asks just for a one-line
  // FileError; .+ near the end stands for text that may vary, and then the part before it is
  // compared.
  const std::pair<std::string, std::string> cases[] = {
      {path("missing"), path("missing") + ": cannot open: No such file or directory"},
      {path("empty"), path("empty") + ": the folder has no frames"},
      {path("hidden_only"), path("hidden_only") + ": the folder has no frames"},
      {path("single.png"), path("single.png") +
                               ": a single image; tracking needs a folder of frames, a pattern "
                               "or a video"},
      {path("f%s.png"), path("f%s.png") +
                            ": a frame pattern needs exactly one number such as %d or %05d (and "
                            "%% for a percent sign)"},
      {path("f%d_%d.png"), ""},
      {path("f%04d.png"), path("f%04d.png") + ": no frame found (" + path("f0000.png") + " to " +
                              path("f0004.png") + " do not exist)"},
      {path("notes.txt"), path("notes.txt") + ": not an image or a video FFmpeg can read (.+)"},
      {path("cut.mp4"), path("cut.mp4") + ": .+"},
  };
  for (const auto& [input, message] : cases) {
    try {
      // Both calls are inside the try because an input may be refused on opening or when the first
      // frame is read.
      auto source = openFrames(input);
      CTensor<float> frame;
      source->next(frame);
      ADD_FAILURE() << input << ": accepted";
    } catch (const FileError& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.find('\n'), std::string::npos) << what;
      if (message.empty()) continue;
      // This is a prefix test, not a regular expression. Two characters are cut for .+, or three
      // when a closing bracket follows, so "can read (.+)" leaves "can read (". rfind with
      // position 0 matches at the start alone.
      if (message.find(".+") != std::string::npos)
        EXPECT_EQ(what.rfind(message.substr(0, message.size() - 2 - (message.back() == ')')), 0),
                  0u)
            << what;
      else
        EXPECT_EQ(what, message);
    }
  }
}

// Regression: a video that FFmpeg opens but cannot read to the end of the constructor leaked
// the contexts already made, once per attempt (the leak checker of the sanitizer build sees it).
TEST_F(FrameSources, BadVideosLeaveNothingBehind) {
  const SceneSequence sequence({.width = 32, .height = 24, .frames = 2, .seed = 2});
  {
    VideoWriter writer(path("whole.mkv"), 32, 24, 10);
    writer.add(sequence.frame(0));
    writer.add(sequence.frame(1));
    writer.finish();
  }
  std::ifstream in(path("whole.mkv"), std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Two cuts fall near the start of the file and one after a third of it, so reading can stop at
  // different stages.
  for (size_t length : {size_t(48), size_t(160), whole.size() / 3}) {
    const std::string cut = path("cut" + std::to_string(length) + ".mkv");
    std::ofstream(cut, std::ios::binary) << whole.substr(0, length);
    for (int attempt = 0; attempt < 10; ++attempt) {
      try {
        auto source = openFrames(cut);
        CTensor<float> frame;
        while (source->next(frame)) {
        }
      } catch (const FileError&) {
      }
    }
  }
}

// Frames encoded into a lossless video come back as the same pixels; a lossy
// container's default codec comes close.
TEST_F(FrameSources, VideoDecodesThePixelsOfTheFramesItWasMadeFrom) {
  const SceneSequence sequence({.width = 64, .height = 48, .frames = 5, .seed = 6});
  std::vector<CTensor<float>> frames;
  for (int t = 0; t < 5; ++t) {
    CTensor<float> frame = sequence.frame(t);
    // Expected values are first turned into what pngSample gives, because the scene's floats could
    // differ from what 8-bit storage holds and the lossless case demands a difference of exactly
    // 0.
    for (int i = 0; i < frame.size(); ++i) frame[i] = pngSample(frame[i]);
    frames.push_back(frame);
  }
  for (const char* name : {"lossless.mkv", "lossy.mp4"}) {
    {
      VideoWriter writer(path(name), 64, 48, 10);
      for (const CTensor<float>& frame : frames) writer.add(frame);
      writer.finish();
    }
    // Every frame at the rate it was written at (MP4 once lost the last frame).
    auto whole = openFrames(path(name));
    EXPECT_DOUBLE_EQ(whole->framesPerSecond(), 10.0) << name;
    EXPECT_EQ(whole->inputFiles(), std::vector<std::string>{path(name)});
    int count = 0;
    for (CTensor<float> frame; whole->next(frame);) ++count;
    EXPECT_EQ(count, 5) << name;
    const bool lossless = std::string(name) == "lossless.mkv";
    // Indices 1 and 3 of the five frames are selected. t follows them in steps of 2 and ends at 5,
    // which also proves that neither was lost.
    auto source = openFrames(path(name), {.start = 1, .count = 0, .step = 2});
    CTensor<float> frame;
    int t = 1;
    while (source->next(frame)) {
      ASSERT_LT(t, 5);
      ASSERT_EQ(frame.xSize(), 64);
      ASSERT_EQ(frame.ySize(), 48);
      EXPECT_EQ(source->frameName(), path(name) + " frame " + std::to_string(t));
      double difference = 0;
      for (int i = 0; i < frame.size(); ++i) difference += std::fabs(frame[i] - frames[t][i]);
      difference /= frame.size();
      if (lossless)
        EXPECT_EQ(difference, 0.0) << name << " frame " << t;
      else
        EXPECT_LT(difference, 4.0) << name << " frame " << t;
      t += 2;
    }
    EXPECT_EQ(t, 5) << name;
  }
  // No temporary file is left; a writer given up leaves nothing.
  { VideoWriter abandoned(path("abandoned.mkv"), 64, 48); }
  std::vector<std::string> names;
  // Hidden files are listed too, so a leftover temporary would show up. Sorting is needed because
  // directory order is unspecified.
  for (const auto& e : fs::directory_iterator(mFolder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"lossless.mkv", "lossy.mp4"}));
  EXPECT_THROW(VideoWriter(path("nowhere/v.mkv"), 64, 48), FileError);
}

}  // namespace
}  // namespace trl::tools
