// trell-track run as a program: bad inputs and outputs give one line on
// standard error, exit status 1 and leave the folder as it was; a good run
// writes a track file that reads back, the same tracks from a folder, a
// pattern and a lossless video of the same frames, and its pictures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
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

// Resolves the running test binary through /proc/self/exe, so the result does not depend on the
// current directory. Two parent steps go from the binary to the folder above its own: a test at
// build/tests/x gives build/tools/trell-track. The test binary therefore has to sit in a sibling
// folder of tools.
fs::path trackTool() {
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tools" / "trell-track";
}

// Wraps the text in single quotes, inside which the shell takes spaces, $ and * literally. A
// single quote in the text closes the quoting, is added escaped and opens it again: a'b becomes
// 'a'\''b'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Reads in binary mode so that PNG and video bytes compare exactly. A file that cannot be opened
// gives an empty string, not an error.
std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives each test a folder of its own, in which run() starts the tool. Tests take a snapshot()
// before a run and compare it with one taken afterwards to show that the run left nothing behind
// and changed no input.
class TrellTrack : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time in different processes
    // apart. The folder is cleared first because an earlier process with the same id may have left
    // one.
    mFolder =
        fs::temp_directory_path() / ("trell_track_tool_" + std::to_string(::getpid()) + "_" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(mFolder);
    fs::create_directories(mFolder);
  }
  // remove_all deletes a symbolic link itself and does not go through it, so a link to /proc made
  // by a test is harmless here.
  void TearDown() override { fs::remove_all(mFolder); }
  std::string path(const std::string& name) const { return (mFolder / name).string(); }

  struct Outcome {
    int status = -1;
    std::string out, err;
  };
  // Runs trell-track with the arguments in the test's folder.
  Outcome run(const std::vector<std::string>& args) const {
    // Changing into the folder lets tests pass relative names, and the expected messages quote
    // those names as given. With && the tool does not start if the cd fails.
    std::string command = "cd " + quoted(mFolder.string()) + " && " + quoted(trackTool());
    for (const std::string& a : args) {
      command += ' ';
      command += quoted(a);
    }
    command += " >";
    // The captured output goes beside the test's folder, not into it; otherwise it could show up
    // in the folder that the tool reads or a snapshot lists.
    command += quoted(mFolder.string() + ".out");
    command += " 2>";
    command += quoted(mFolder.string() + ".err");
    const int raw = std::system(command.c_str());
    Outcome o;
    // std::system returns a wait status, which has to be decoded. 128 stands for a shell that did
    // not exit normally and matches none of the statuses the tests expect.
    o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128;
    o.out = contents(mFolder.string() + ".out");
    o.err = contents(mFolder.string() + ".err");
    fs::remove(mFolder.string() + ".out");
    fs::remove(mFolder.string() + ".err");
    return o;
  }
  // Lists each entry's path, followed by the bytes for a regular file, so a new, missing, renamed
  // or altered file changes the result. Permissions and times are not compared. Sorting is needed
  // because directory iteration has no fixed order.
  std::vector<std::string> snapshot() const {
    std::vector<std::string> entries;
    for (const auto& e : fs::recursive_directory_iterator(mFolder)) {
      std::string entry = e.path().string();
      // A named pipe is not a regular file and is listed by path alone; reading it here would
      // block. A dangling link is likewise listed without contents. The recursive iterator does
      // not descend through links to folders, so /proc is not walked.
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
    // The seed is fixed, so calls with the same count and size write the same pictures whatever
    // the folder or name pattern. The sequence gets at least two frames even when just one is
    // written out.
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
  // The odd-sized picture is written as frame 0 of a subfolder and then moved in as frame 2, which
  // gives two frames of 64x48 followed by one of 72x48. fs::remove deletes only an empty folder,
  // so the move has to come first.
  writeFrames("sizes/b", 1, "frame%d.png", 72, 48);
  fs::rename(path("sizes/b/frame0.png"), path("sizes/frame2.png"));
  fs::remove(path("sizes/b"));
  writeFrames("textfile", 3);
  std::ofstream(path("textfile/frame1.png")) << "not an image\n";
  writeFrames("dangling", 2);
  fs::remove(path("dangling/frame1.png"));
  // A relative link target is resolved from the link's own folder, where missing.png does not
  // exist. The name is therefore listed among the frames, but opening it fails.
  fs::create_symlink("missing.png", path("dangling/frame1.png"));
  fs::create_directory(path("empty"));
  writeFrames("tiny", 2, "frame%d.png", 20, 20);
  std::ofstream(path("bad.mp4")) << "this is no video\n" << std::string(300, 'x');
  std::ofstream(path("plain")) << "a file\n";
  // Mode 0555 does not stop root, so a test run as root needs a folder where the system itself
  // refuses new files.
  if (::getuid() == 0)
    fs::create_directory_symlink("/proc", path("unwritable"));  // root writes anywhere else
  else
    fs::create_directory(path("unwritable")), fs::permissions(path("unwritable"), fs::perms(0555));

  // Dots and parentheses in the messages are escaped because they are matched as regular
  // expressions. The output cases use "sizes" as input, whose third frame is itself faulty;
  // expecting the complaint about the output means that outputs are checked before that frame is
  // reported.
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
    // regex_match has to cover the whole of standard error, and "." does not match a newline, so a
    // second line of output fails the case.
    EXPECT_TRUE(std::regex_match(o.err, std::regex("trell-track: " + c.message + "\n")))
        << c.args[0] << " " << c.args[2] << ": " << o.err;
    EXPECT_EQ(snapshot(), before) << c.args[0] << " " << c.args[2];
  }
}

// Every output is checked against every input frame, the input video and the other outputs
// before any work: nothing is written and the inputs keep their bytes.
TEST_F(TrellTrack, OutputsThatWouldOverwriteAnInputOrEachOtherAreRefused) {
  writeFrames("frames", 3);
  {
    VideoWriter video(path("clip.mkv"), 64, 48, 10);
    const SceneSequence sequence({.width = 64, .height = 48, .frames = 3, .seed = 5});
    for (int k = 0; k < 3; ++k) video.add(sequence.frame(k));
    video.finish();
  }
  fs::create_directory(path("draw"));
  // A hard link is the same file under an unrelated path, so this case needs a comparison of file
  // identity, not of names.
  fs::create_hard_link(path("frames/frame2.png"), path("linked.png"));
  // Messages are compared as plain text here, so nothing is escaped. Several clashes concern files
  // that do not exist yet, such as masks/occlusion00000.png, so the tool has to work out the names
  // it would write before it writes them.
  struct Case {
    std::vector<std::string> args;
    std::string message;  // after "trell-track: "
  } cases[] = {
      {{"frames", "-o", "frames/frame0.png"},
       "frames/frame0.png: output would overwrite the input image"},
      {{"frames", "-o", "linked.png"}, "linked.png: output would overwrite the input image"},
      {{"frames", "-o", "t.txt", "--video", "./frames/frame1.png"},
       "./frames/frame1.png: output would overwrite the input image"},
      {{"frames/frame%d.png", "-o", "t.txt", "--video", "frames/frame2.png"},
       "frames/frame2.png: output would overwrite the input image"},
      {{"clip.mkv", "-o", "clip.mkv"}, "clip.mkv: output would overwrite the input video"},
      {{"clip.mkv", "-o", "t.txt", "--video", "clip.mkv"},
       "clip.mkv: output would overwrite the input video"},
      {{"frames", "-o", "t.mp4", "--video", "t.mp4"},
       "t.mp4: two outputs would be written to this one file"},
      {{"frames", "-o", "draw/frame00001.png", "--draw", "draw"},
       "draw/frame00001.png: two outputs would be written to this one file"},
      {{"frames", "-o", "t.txt", "--video", "masks/occlusion00000.png", "--occlusion", "masks"},
       "masks/occlusion00000.png: two outputs would be written to this one file"},
      {{"frames", "-o", "frames/t.txt"},
       "frames/t.txt: output would be written into the folder of the frames"},
      {{"frames", "-o", "t.txt", "--video", "frames/v.mp4"},
       "frames/v.mp4: output would be written into the folder of the frames"},
      {{"frames/frame%d.png", "-o", "t.txt", "--draw", "frames/"},
       "frames/: pictures would be written into the folder of the frames"},
      {{"frames", "-o", "t.txt", "--occlusion", "./frames"},
       "./frames: pictures would be written into the folder of the frames"},
  };
  const std::vector<std::string> before = snapshot();
  for (const Case& c : cases) {
    const Outcome o = run(c.args);
    EXPECT_EQ(o.status, 1) << c.args[2] << ": " << o.err;
    EXPECT_EQ(o.err, "trell-track: " + c.message + "\n");
    EXPECT_EQ(snapshot(), before) << c.message;
  }
}

// Ctrl-C while the run waits for its third frame (a pipe that the test opens only after the
// signal; the frame it then gives cannot be read): status 130, and no track file, picture,
// video or folder of the run is left.
TEST_F(TrellTrack, InterruptExitsWith130AndLeavesNothing) {
  writeFrames("frames", 2);
  writeFrames("spare", 3);
  // Opening a pipe for reading blocks until a writer opens it, which holds the run at its third
  // frame for as long as the test needs.
  ASSERT_EQ(::mkfifo(path("frames/frame2.png").c_str(), 0600), 0);
  const std::vector<std::string> before = snapshot();
  // run() would wait for the tool to end, but this test has to signal it midway. execl replaces
  // the forked child, so the child's id is that of the tool itself, with no shell in between.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // _exit skips the exit handlers and buffered output copied from the test process. 99 and 98
    // tell a failed chdir from a failed exec, and neither can pass for 130.
    if (::chdir(mFolder.c_str()) != 0) ::_exit(99);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    const std::string tool = trackTool().string();
    ::execl(tool.c_str(), tool.c_str(), "frames", "-o", "t.txt", "--draw", "draw", "--occlusion",
            "masks", "--video", "v.mp4", "--outer", "1", "--inner", "2", "--quiet",
            static_cast<char*>(nullptr));
    ::_exit(98);
  }
  // The first pair is done once its occlusion mask waits under its temporary name.
  const auto staged = [&] {
    std::error_code error;
    if (!fs::is_directory(path("masks"), error)) return false;
    for (const auto& e : fs::directory_iterator(path("masks"), error))
      if (e.path().filename().string().rfind(".occlusion00000.tmp-", 0) == 0) return true;
    return false;
  };
  while (!staged()) {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs. If the tool ends early the test
    // fails here instead of polling forever.
    ASSERT_EQ(::waitpid(child, &status, WNOHANG), 0) << "trell-track ended early";
    ::usleep(10000);
  }
  // The signal has to come before the pipe is opened for writing; in the other order the run could
  // read its last frame and finish normally.
  ASSERT_EQ(::kill(child, SIGINT), 0);
  // Let the blocked read go on.
  std::ofstream(path("frames/frame2.png"), std::ios::binary) << contents(path("spare/frame2.png"));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The tool has to catch the signal, clean up and exit by itself; a process killed by SIGINT
  // would fail here. 130 is the usual 128 plus signal number 2.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(TrellTrack, FolderPatternAndVideoGiveTheSameTracks) {
  writeFrames("frames", 5, "frame%d.png");
  std::ofstream(path("frames/README.txt")) << "frames of a test\n";
  writeFrames("numbered", 5, "f%03d.png");
  {
    VideoWriter video(path("frames.mkv"), 64, 48, 10);
    const SceneSequence sequence({.width = 64, .height = 48, .frames = 5, .seed = 5});
    for (int k = 0; k < 5; ++k) video.add(sequence.frame(k));
    video.finish();
  }
  // The tool inherits this mask: 0666 without the bits of 027 is the 0640 expected below. The mask
  // belongs to the whole process, so it is restored right after the run.
  const mode_t savedMask = ::umask(027);
  const Outcome folder = run({"frames", "-o", "a.txt", "--draw", "draw", "--occlusion", "masks",
                              "--video", "tails.mkv", "--quiet", "--outer", "2", "--inner", "4"});
  ::umask(savedMask);
  ASSERT_EQ(folder.status, 0) << folder.err;
  EXPECT_EQ(folder.err, "");  // --quiet: no progress
  EXPECT_NE(folder.out.find("through 5 frames, written to a.txt"), std::string::npos) << folder.out;
  EXPECT_NE(folder.out.find("frames: passed over 1 file that is not an image: README.txt"),
            std::string::npos)
      << folder.out;
  // The outputs follow the umask, not a temporary file's owner-only mode.
  for (const char* output :
       {"a.txt", "tails.mkv", "draw/frame00000.png", "masks/occlusion00000.png"})
    EXPECT_EQ(fs::status(path(output)).permissions(), fs::perms(0640)) << output;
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
    // The track files have to agree byte for byte, which relies on the three inputs holding the
    // same frames and on the same --outer and --inner values. args[2] is the output name.
    EXPECT_EQ(contents(path(args[2])), contents(path("a.txt"))) << args[0];
    // Without a terminal, progress comes as plain lines.
    EXPECT_TRUE(std::regex_match(o.err, std::regex("(trell-track: [0-9]+/5 frames, [^\n]*\n)*")))
        << o.err;
  }

  // Five frames give five pictures but four masks, since a mask belongs to a pair of consecutive
  // frames. Comparing the full sorted lists also catches temporary files left in either folder.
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

  // A video drawn from a video runs at its rate and holds every frame, in MP4 too (whose last
  // frame was once lost); a folder of frames gives 25 frames per second, or --fps.
  struct VideoCase {
    std::vector<std::string> args;
    double framesPerSecond;
  } videos[] = {
      {{"frames.mkv", "-o", "e.txt", "--video", "tails.mp4"}, 10},
      {{"frames", "-o", "f.txt", "--video", "folder.mp4"}, 25},
      {{"frames", "-o", "g.txt", "--video", "slow.mkv", "--fps", "2.5"}, 2.5},
  };
  // args[4] is the video's name. The rate of 10 is the one frames.mkv was written with above.
  // These track files are not compared with a.txt, so other --outer and --inner values do no harm.
  for (const VideoCase& v : videos) {
    std::vector<std::string> all = v.args;
    all.insert(all.end(), {"--outer", "1", "--inner", "2", "--quiet"});
    const Outcome o = run(all);
    ASSERT_EQ(o.status, 0) << o.err;
    auto drawn = openFrames(path(v.args[4]));
    EXPECT_DOUBLE_EQ(drawn->framesPerSecond(), v.framesPerSecond) << v.args[4];
    int count = 0;
    while (drawn->next(frame)) ++count;
    EXPECT_EQ(count, 5) << v.args[4];
  }

  // Every second frame from the second on: 2 frames of the 5.
  const Outcome stepped =
      run({"frames", "-o", "d.txt", "--start", "1", "--step", "2", "--outer", "2", "--inner", "4"});
  ASSERT_EQ(stepped.status, 0) << stepped.err;
  // --start counts from 0, so of frames 0 to 4 the run takes 1 and 3; the next step, 5, is past
  // the end.
  EXPECT_EQ(track::readTracks(path("d.txt")).frameCount, 2);
}

}  // namespace
}  // namespace trl::tools
