// trell-track run as a program: bad inputs and outputs give one line on
// standard error, exit status 1 and leave the folder as it was; a good run
// writes a track file that reads back, the same tracks from a folder, a
// pattern and a lossless video of the same frames, and its pictures.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "io/image_io.h"
#include "io/video_io.h"
#include "scene/scene.h"
#include "track/track_file.h"

namespace trl::tools {
namespace {

namespace fs = std::filesystem;

fs::path trackTool() {
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tools" / "trell-track";
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class TrellTrack : public testing::Test {
 protected:
  void SetUp() override {
    mFolder =
        fs::temp_directory_path() / ("trell_track_tool_" + std::to_string(::getpid()) + "_" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(mFolder);
    fs::create_directories(mFolder);
  }
  void TearDown() override { fs::remove_all(mFolder); }
  std::string path(const std::string& name) const { return (mFolder / name).string(); }

  struct Outcome {
    int status = -1;
    std::string out, err;
  };
  // Runs trell-track with the arguments in the test's folder.
  Outcome run(const std::vector<std::string>& args) const {
    std::string command = "cd " + quoted(mFolder.string()) + " && " + quoted(trackTool());
    for (const std::string& a : args) {
      command += ' ';
      command += quoted(a);
    }
    command += " >";
    command += quoted(mFolder.string() + ".out");
    command += " 2>";
    command += quoted(mFolder.string() + ".err");
    const int raw = std::system(command.c_str());
    Outcome o;
    o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128;
    o.out = contents(mFolder.string() + ".out");
    o.err = contents(mFolder.string() + ".err");
    fs::remove(mFolder.string() + ".out");
    fs::remove(mFolder.string() + ".err");
    return o;
  }
  std::vector<std::string> snapshot() const {
    std::vector<std::string> entries;
    for (const auto& e : fs::recursive_directory_iterator(mFolder)) {
      std::string entry = e.path().string();
      if (e.is_regular_file()) {
        entry += ' ';
        entry += contents(e.path());
      }
      entries.push_back(std::move(entry));
    }
    std::sort(entries.begin(), entries.end());
    return entries;
  }
  // Frames of a small sequence as PNG files dir/NAME(k).
  void writeFrames(const std::string& folder, int count, const char* format = "frame%d.png",
                   int width = 64, int height = 48) const {
    fs::create_directories(path(folder));
    const SceneSequence sequence(
        {.width = width, .height = height, .frames = std::max(count, 2), .seed = 5});
    for (int k = 0; k < count; ++k) {
      char name[64];
      std::snprintf(name, sizeof name, format, k);
      writePng(sequence.frame(k), (fs::path(path(folder)) / name).string());
    }
  }

  fs::path mFolder;
};

TEST_F(TrellTrack, BadInputAndOutputFailWithOneLineAndLeaveNothing) {
  writeFrames("one", 1);
  writeFrames("sizes", 2);
  writeFrames("sizes/b", 1, "frame%d.png", 72, 48);
  fs::rename(path("sizes/b/frame0.png"), path("sizes/frame2.png"));
  fs::remove(path("sizes/b"));
  writeFrames("textfile", 3);
  std::ofstream(path("textfile/frame1.png")) << "not an image\n";
  writeFrames("dangling", 2);
  fs::remove(path("dangling/frame1.png"));
  fs::create_symlink("missing.png", path("dangling/frame1.png"));
  fs::create_directory(path("empty"));
  writeFrames("tiny", 2, "frame%d.png", 20, 20);
  std::ofstream(path("bad.mp4")) << "this is no video\n" << std::string(300, 'x');
  std::ofstream(path("plain")) << "a file\n";
  if (::getuid() == 0)
    fs::create_directory_symlink("/proc", path("unwritable"));  // root writes anywhere else
  else
    fs::create_directory(path("unwritable")), fs::permissions(path("unwritable"), fs::perms(0555));

  struct Case {
    std::vector<std::string> args;
    std::string message;  // regular expression for the line, after "trell-track: "
  } cases[] = {
      {{"one", "-o", "t.txt"},
       "one: only one frame \\(one/frame0\\.png\\); tracking needs at least two"},
      {{"sizes", "-o", "t.txt"},
       "sizes/frame2\\.png is 72x48 but the first frame \\(sizes/frame0\\.png\\) is 64x48: all "
       "frames must have one size"},
      {{"textfile", "-o", "t.txt"},
       "textfile/frame1\\.png: not a PNG, JPEG or Netpbm \\(PBM, PGM, PPM\\) image"},
      {{"dangling", "-o", "t.txt"},
       "dangling/frame1\\.png: cannot open: No such file or directory"},
      {{"empty", "-o", "t.txt"}, "empty: the folder has no frames"},
      {{"bad.mp4", "-o", "t.txt"}, "bad\\.mp4: not an image or a video FFmpeg can read \\(.+\\)"},
      {{"missing", "-o", "t.txt"}, "missing: cannot open: No such file or directory"},
      {{"tiny", "-o", "t.txt"},
       "tiny/frame0\\.png: frames of 20x20 are too small: at least 25x25 pixels are needed"},
      {{"one/frame%d.png", "-o", "t.txt"},
       "one/frame%d\\.png: only one frame \\(one/frame0\\.png\\); tracking needs at least two"},
      {{"sizes", "-o", "nowhere/t.txt"}, "nowhere/t\\.txt: folder nowhere does not exist"},
      {{"sizes", "-o", "plain/t.txt"}, "plain/t\\.txt: plain is not a folder"},
      {{"sizes", "-o", "unwritable/t.txt"},
       "unwritable/t\\.txt: folder unwritable is not writable \\(.+\\)"},
      {{"sizes", "-o", "empty"}, "empty: is a folder, not a file"},
  };
  const std::vector<std::string> before = snapshot();
  for (const Case& c : cases) {
    const Outcome o = run(c.args);
    EXPECT_EQ(o.status, 1) << c.args[0] << ": " << o.err;
    EXPECT_TRUE(std::regex_match(o.err, std::regex("trell-track: " + c.message + "\n")))
        << c.args[0] << " " << c.args[2] << ": " << o.err;
    EXPECT_EQ(snapshot(), before) << c.args[0] << " " << c.args[2];
  }
}

TEST_F(TrellTrack, FolderPatternAndVideoGiveTheSameTracks) {
  writeFrames("frames", 5, "frame%d.png");
  writeFrames("numbered", 5, "f%03d.png");
  {
    VideoWriter video(path("frames.mkv"), 64, 48);
    const SceneSequence sequence({.width = 64, .height = 48, .frames = 5, .seed = 5});
    for (int k = 0; k < 5; ++k) video.add(sequence.frame(k));
    video.finish();
  }
  const Outcome folder = run({"frames", "-o", "a.txt", "--draw", "draw", "--occlusion", "masks",
                              "--video", "tails.mkv", "--quiet", "--outer", "2", "--inner", "4"});
  ASSERT_EQ(folder.status, 0) << folder.err;
  EXPECT_EQ(folder.err, "");  // --quiet: no progress
  EXPECT_NE(folder.out.find("through 5 frames, written to a.txt"), std::string::npos) << folder.out;
  const track::TrackSet tracks = track::readTracks(path("a.txt"));
  EXPECT_EQ(tracks.frameCount, 5);
  EXPECT_GT(tracks.tracks.size(), 40u);  // 8 x 6 cells, and more seeded later

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"numbered/f%03d.png", "-o", "b.txt"},
        std::vector<std::string>{"frames.mkv", "-o", "c.txt"}}) {
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--outer", "2", "--inner", "4"});
    const Outcome o = run(all);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(contents(path(args[2])), contents(path("a.txt"))) << args[0];
    // Without a terminal, progress comes as lines (one per ten frames: none here).
    EXPECT_EQ(o.err, "");
  }

  std::vector<std::string> pictures, masks;
  for (const auto& e : fs::directory_iterator(path("draw")))
    pictures.push_back(e.path().filename());
  for (const auto& e : fs::directory_iterator(path("masks"))) masks.push_back(e.path().filename());
  std::sort(pictures.begin(), pictures.end());
  std::sort(masks.begin(), masks.end());
  EXPECT_EQ(pictures,
            (std::vector<std::string>{"frame00000.png", "frame00001.png", "frame00002.png",
                                      "frame00003.png", "frame00004.png"}));
  EXPECT_EQ(masks, (std::vector<std::string>{"occlusion00000.png", "occlusion00001.png",
                                             "occlusion00002.png", "occlusion00003.png"}));
  const CTensor<float> mask = loadImage(path("masks/occlusion00000.png"));
  int white = 0;
  for (int i = 0; i < mask.planeSize(); ++i) {
    ASSERT_TRUE(mask[i] == 0 || mask[i] == 255);
    white += mask[i] == 255;
  }
  EXPECT_GT(white, 0);                     // the objects' edges and the borders
  EXPECT_LT(white, mask.planeSize() / 3);  // not the background
  auto video = openFrames(path("tails.mkv"));
  CTensor<float> frame;
  int decoded = 0;
  while (video->next(frame)) ++decoded;
  EXPECT_EQ(decoded, 5);

  // Every second frame from the second on: 2 frames of the 5.
  const Outcome stepped =
      run({"frames", "-o", "d.txt", "--start", "1", "--step", "2", "--outer", "2", "--inner", "4"});
  ASSERT_EQ(stepped.status, 0) << stepped.err;
  EXPECT_EQ(track::readTracks(path("d.txt")).frameCount, 2);
}

}  // namespace
}  // namespace trl::tools
