// trell-flow on bad and extreme input, run as a program: every bad file, image size, parameter
// or output place gives one clear line on standard error and a non-zero status and leaves no
// file behind; an extreme but valid pair gives finite flows.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "io/flow_io.h"
#include "io/image_io.h"

using testing::HasSubstr;

namespace trl::tools {
namespace {

namespace fs = std::filesystem;

// A tool beside this test program's folder in the build tree: build/tests/tools_tests and
// build/tools/trell-flow.
fs::path toolPath(const std::string& name = "trell-flow") {
  // Starts from the running program's own file, so the tools are found whatever the working
  // directory. For build/tests/tools_tests the two parent steps give build. Reading /proc ties
  // this to Linux.
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tools" / name;
}

// Inside single quotes the shell takes each character literally except the quote itself, so a
// quote is written as close, escaped quote, reopen: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The status stays -1 when popen fails, a value that the tests' checks on the status refuse.
struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string output;
};

// Runs `prefix tool args...` with standard error folded into the captured output.
Outcome runTool(const std::vector<std::string>& args, const std::string& prefix = "",
                const std::string& tool = "trell-flow") {
  // The prefix goes in unquoted, because the shell has to read it as an assignment or as a wrapper
  // command; it must end with a space. The tool's path and the arguments are quoted, so spaces in
  // a folder's name do not split them.
  std::string command = prefix + quoted(toolPath(tool).string());
  for (const std::string& a : args) command += " " + quoted(a);
  command += " 2>&1";
  Outcome o;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return o;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) o.output.append(buffer, n);
  // The output is read to its end first, because closing the pipe early would cut off a tool that
  // is still writing.
  const int status = ::pclose(pipe);
  // A shell reports a command killed by signal n as exit status 128 + n, and a signal that ends
  // the shell's own process is given the same form here, so a crash with SIGSEGV (11) shows as 139
  // either way.
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
}

CTensor<float> texture(int width, int height, unsigned seed) {
  CTensor<float> image(width, height, 3);
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < image.size(); ++i) image[i] = float(byte(random));
  return image;
}

std::string jpegBytes(const CTensor<float>& image) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr errors;
  // libjpeg needs its error handler in place before the compressor is created, since creating it
  // can already report an error.
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = image.xSize();
  cinfo.image_height = image.ySize();
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so that is set before this call.
  jpeg_set_defaults(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<unsigned char> row(3 * image.xSize());
  for (int y = 0; y < image.ySize(); ++y) {
    for (int x = 0; x < image.xSize(); ++x)
      for (int c = 0; c < 3; ++c) row[3 * x + c] = static_cast<unsigned char>(image(x, y, c));
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // jpeg_mem_dest allocates the buffer and may replace it as the data grows, so pointer and size
  // are final only after jpeg_finish_compress. The string takes a copy, and the buffer is the
  // caller's to free.
  std::string out(reinterpret_cast<char*>(buffer), size);
  std::free(buffer);
  return out;
}

// A chunk is the length, the type, the data and a checksum, with both numbers stored high byte
// first. The length counts the data alone, while the checksum covers type and data. The 13 bytes
// of an IHDR chunk give the length bytes 0, 0, 0, 13.
std::string pngChunk(const std::string& type, const std::string& data) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(data.size() >> shift);
  const std::string body = type + data;
  const unsigned long crc =
      ::crc32(0, reinterpret_cast<const unsigned char*>(body.data()), unsigned(body.size()));
  out += body;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(crc >> shift);
  return out;
}

// A PNG whose header claims width x height, followed by a few bytes of image data.
std::string pngClaiming(unsigned width, unsigned height) {
  std::string header;
  for (unsigned v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>(v >> shift);
  // The length is passed because the literal contains zero bytes, and a plain C string would end
  // at the first of them.
  header += std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header) +
         pngChunk("IDAT", std::string("\x78\x9c\x63\x00\x00", 5));
}

// Gives each test a temporary folder of its own with two different 32x32 images, and removes it
// with its content afterwards. Tests add input with writeFile and compare two results of listing
// to show that the tool left nothing behind.
class TrellFlowInputs : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(toolPath())) << toolPath() << " is not built";
    std::string pattern = (fs::temp_directory_path() / "trell-flow-inputs-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real name only after this
    // call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder = pattern;
    // Readable by the unprivileged user the read-only-folder case runs as.
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    writePng(texture(32, 32, 1), path("a.png"));
    writePng(texture(32, 32, 2), path("b.png"));
  }
  void TearDown() override {
    std::error_code ignored;
    // Write permission comes back first, as an unprivileged remove_all could not delete entries in
    // a folder without it. In tests that made no such folder the call fails and the error is
    // dropped.
    fs::permissions(folder / "readonly", fs::perms::owner_all, ignored);
    fs::remove_all(folder);
  }
  std::string path(const std::string& name) const { return (folder / name).string(); }
  void writeFile(const std::string& name, const std::string& content) {
    std::ofstream(path(name), std::ios::binary) << content;
  }
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
      names.push_back(entry.path().lexically_relative(folder).string());
    // The order of directory iteration is unspecified, so the names are sorted to make two
    // listings comparable. They show files added or removed, not changed content.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path folder;
};

// One line "trell-flow: ..." or CLI11's "--option: ..." that says what is wrong, a non-zero
// status (not a signal), and no file left.
TEST_F(TrellFlowInputs, BadInputGivesAClearLineAndLeavesNoFile) {
  const std::string png = [&] {
    std::ifstream in(path("a.png"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  writeFile("empty.png", "");
  writeFile("notes.png", "these are my notes, not an image\n");
  writeFile("cut.png", png.substr(0, png.size() / 2));
  const std::string jpeg = jpegBytes(texture(32, 32, 3));
  writeFile("cut.jpg", jpeg.substr(0, jpeg.size() / 2));
  // Only the header claims the size: 60000x60000 pixels would take 43.2 GB as three float
  // channels, while the file holds a few bytes. The case expects a message about the size, not a
  // failed allocation.
  writeFile("huge.png", pngClaiming(60000, 60000));
  writeFile("huger.png", pngClaiming(1u << 30, 1u << 30));
  writePng(texture(40, 1, 4), path("row.png"));
  writePng(texture(1, 40, 5), path("column.png"));
  writePng(texture(33, 32, 6), path("wider.png"));

  struct Case {
    const char* name;
    std::vector<std::string> args;  // after IMAGE1 IMAGE2 where those are not given
    const char* message;
  };
  const std::string a = path("a.png"), b = path("b.png");
  const std::vector<Case> cases = {
      {"empty file", {path("empty.png"), b}, "empty.png: file is empty"},
      {"not an image", {a, path("notes.png")}, "notes.png: not a PNG, JPEG or Netpbm"},
      {"truncated PNG", {path("cut.png"), b}, "cut.png: broken PNG file"},
      {"truncated JPEG", {path("cut.jpg"), path("cut.jpg")}, "cut.jpg: broken JPEG file"},
      {"PNG header claims a huge size", {path("huge.png"), b}, "too large"},
      // Past libpng's own limits: refused by libpng as it reads the header.
      {"PNG header claims 2^30 x 2^30", {path("huger.png"), b}, "huger.png: broken PNG file"},
      {"different sizes", {a, path("wider.png")}, "the images must have one size"},
      {"one pixel high", {path("row.png"), path("row.png")}, "images of 40x1 are too small"},
      {"one pixel wide", {path("column.png"), path("column.png")}, "1x40 are too small"},
      {"eta 1", {a, b, "--eta", "1"}, "eta must lie strictly between 0 and 1"},
      {"eta 0", {a, b, "--eta", "0"}, "eta must lie strictly between 0 and 1"},
      {"eta NaN", {a, b, "--eta", "nan"}, "eta must lie strictly between 0 and 1"},
      {"eta not a number", {a, b, "--eta", "abc"}, "--eta"},
      {"eta beyond float", {a, b, "--eta", "1e99"}, "--eta"},
      {"max motion NaN", {a, b, "--max-motion", "nan"}, "--max-motion"},
      {"negative outer", {a, b, "--outer", "-1"}, "--outer"},
      {"negative inner", {a, b, "--inner", "-3"}, "--inner"},
      {"negative alpha", {a, b, "--alpha", "-1"}, "--alpha"},
      {"alpha NaN", {a, b, "--alpha", "nan"}, "--alpha: must be a finite number >= 0, not nan"},
      {"beta infinite", {a, b, "--beta", "inf"}, "--beta: must be a finite number >= 0, not inf"},
      {"no threads",
       {a, b, "--threads", "0"},
       "--threads: expected a whole number from 1 to 1024, not 0"},
      {"threads not a number",
       {a, b, "--threads", "abc"},
       "--threads: expected a whole number from 1 to 1024, not abc"},
      {"threads not whole",
       {a, b, "--threads", "1.5"},
       "--threads: expected a whole number from 1 to 1024, not 1.5"},
      {"search radius below 8",
       {a, b, "--search-radius", "5"},
       "--search-radius: expected a whole number from 8 to 65535, not 5"},
      {"gamma NaN", {a, b, "--gamma", "nan"}, "--gamma: must be a finite number"},
      {"negative sigma", {a, b, "--sigma", "-2"}, "--sigma"},
      {"sigma NaN", {a, b, "--sigma", "nan"}, "--sigma: must be a finite number"},
      {"output folder missing", {a, b, "-o", path("nowhere/f.flo")}, "does not exist"},
      {"colour image over an input",
       {a, b, "-o", path("a.flo"), "--backward", path("x.flo")},
       "output would overwrite the input image"},
      {"forward and backward one file",
       {a, b, "-o", path("f.flo"), "--backward", path("f.flo")},
       "two outputs would be written to this one file"},
  };
  const std::vector<std::string> before = listing();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    // Cases that name no output get valid ones, so a file written before the error was noticed
    // would appear in the listing.
    if (std::find(args.begin(), args.end(), "-o") == args.end())
      args.insert(args.end(), {"-o", path("out.flo"), "--backward", path("back.flo")});
    // With --color a flow file also gets an image of the same name ending in .png. That is what
    // makes -o a.flo collide with the input a.png in the overwrite case.
    args.push_back("--color");
    const Outcome o = runTool(args);
    EXPECT_GE(o.status, 1);
    EXPECT_LT(o.status, 128) << "ended by a signal";
    EXPECT_THAT(o.output, HasSubstr(c.message));
    EXPECT_EQ(o.output.find("terminate called"), std::string::npos) << o.output;
    EXPECT_EQ(listing(), before);
  }
}

// Root writes into folders without write permission, so the case runs as an unprivileged user
// where this test runs as root.
TEST_F(TrellFlowInputs, ReadOnlyOutputFolderIsRefusedBeforeTheComputation) {
  fs::create_directory(folder / "readonly");
  fs::permissions(folder / "readonly", fs::perms::owner_read | fs::perms::owner_exec |
                                           fs::perms::group_read | fs::perms::group_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
  std::string prefix;
  if (::geteuid() == 0) {
    if (std::system("command -v setpriv >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "running as root without setpriv";
    // setpriv switches to an unprivileged user and group and clears the groups inherited from
    // root, which might still grant access. SetUp made the folder readable to others so that this
    // user reaches the images.
    prefix = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  }
  const Outcome o = runTool({path("a.png"), path("b.png"), "-o", path("readonly/f.flo"),
                             "--backward", path("readonly/b.flo"), "-q"},
                            prefix);
  EXPECT_EQ(o.status, 1) << o.output;
  EXPECT_THAT(o.output, HasSubstr("readonly/f.flo"));
  EXPECT_THAT(o.output, HasSubstr("ermission denied"));
  EXPECT_TRUE(fs::is_empty(folder / "readonly"));
}

// trell-eval reads .flo files through the same reader as the library's callers: every broken
// file is one line that names it and what is wrong, with status 1.
TEST_F(TrellFlowInputs, BrokenFlowFilesGiveTrellEvalAClearLine) {
  auto header = [](const char* tag, std::int32_t width, std::int32_t height) {
    std::string out(tag, 4);
    for (std::int32_t v : {width, height}) out.append(reinterpret_cast<const char*>(&v), 4);
    return out;
  };
  // A 2x1 flow has two floats for each pixel, so 12 header bytes and 16 data bytes make 28. Cases
  // below are cut or extended from this: 28 - 3 = 25, 28 + 2 = 30, and 9 bytes end inside the
  // header.
  const std::string good = header("PIEH", 2, 1) + std::string(16, '\0');
  writeFile("good.flo", good);
  struct Case {
    const char* name;
    std::string content;
    const char* message;
  };
  const Case cases[] = {
      {"empty", "", "not a .flo flow file (no PIEH tag)"},
      {"wrong tag", header("PIEF", 2, 1) + std::string(16, '\0'), "no PIEH tag"},
      {"truncated header", good.substr(0, 9), "header cut short"},
      {"truncated data", good.substr(0, good.size() - 3), "25 bytes, 28 expected for 2x1"},
      {"more data than the header says", good + "xy", "30 bytes, 28 expected"},
      {"zero extent", header("PIEH", 0, 1), "invalid size 0x1"},
      {"negative extent", header("PIEH", 2, -3), "invalid size 2x-3"},
      {"oversized extent", header("PIEH", 1 << 30, 1 << 30) + std::string(16, '\0'),
       "invalid size 1073741824x1073741824"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile("bad.flo", c.content);
    // The broken file is passed once as the flow and once as the reference, beside a good one, and
    // the message has to name bad.flo both times.
    for (const auto& [flow, reference] : {std::pair{path("bad.flo"), path("good.flo")},
                                          std::pair{path("good.flo"), path("bad.flo")}}) {
      const Outcome o = runTool({flow, reference}, "", "trell-eval");
      EXPECT_EQ(o.status, 1);
      EXPECT_THAT(o.output, testing::StartsWith("trell-eval: " + path("bad.flo") + ": "));
      EXPECT_THAT(o.output, HasSubstr(c.message));
      EXPECT_EQ(std::count(o.output.begin(), o.output.end(), '\n'), 1) << o.output;
    }
  }
}

// Constant images: nothing to match or follow, yet both flows are written and finite.
TEST_F(TrellFlowInputs, ConstantPairGivesFiniteFlows) {
  writePng(CTensor<float>(32, 32, 3, 90.0f), path("flat.png"));
  const Outcome o = runTool({path("flat.png"), path("flat.png"), "-o", path("flat_f.flo"),
                             "--backward", path("flat_b.flo"), "--color", "-q"});
  ASSERT_EQ(o.status, 0) << o.output;
  for (const char* name : {"flat_f.flo", "flat_b.flo"}) {
    // The files are read back, so the check covers what was written and not just the exit status.
    const CTensor<float> flow = readFlow(path(name));
    ASSERT_EQ(flow.xSize(), 32);
    for (int i = 0; i < flow.size(); ++i) ASSERT_TRUE(std::isfinite(flow[i])) << name << " " << i;
  }
  EXPECT_TRUE(fs::exists(path("flat_f.png")) && fs::exists(path("flat_b.png")));
}

TEST_F(TrellFlowInputs, AMalformedThreadVariableIsOneLineBeforeAnyWork) {
  writePng(texture(32, 32, 7), path("t1.png"));
  writePng(texture(32, 32, 8), path("t2.png"));
  const std::vector<std::string> before = listing();
  const Outcome o =
      runTool({path("t1.png"), path("t2.png"), "-o", path("t.flo"), "--backward", path("tb.flo")},
              "TRELL_NUM_THREADS=abc ");
  EXPECT_EQ(o.status, 1);
  // The whole output is compared: without -q, a progress line printed before the variable is
  // checked would make this fail.
  EXPECT_EQ(o.output,
            "trell-flow: TRELL_NUM_THREADS must be a whole number from 1 to 1024, not 'abc'\n");
  EXPECT_EQ(listing(), before);
  // --threads decides before the variable is looked at.
  EXPECT_EQ(runTool({path("t1.png"), path("t2.png"), "-o", path("t.flo"), "--backward",
                     path("tb.flo"), "--threads", "2", "-q"},
                    "TRELL_NUM_THREADS=abc ")
                .status,
            0);
}

// Whether the process has a handler of its own for SIGINT, as its status in /proc shows.
bool catchesInterrupt(pid_t process) {
  std::ifstream status("/proc/" + std::to_string(process) + "/status");
  // The line holds a hexadecimal mask in which signal n is bit n - 1, so SIGINT, number 2, has the
  // value 2: a mask ending in 4002 contains it, one ending in 4000 does not. exec resets handlers
  // to the default, so after it a set bit comes from the tool itself.
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) & 2) != 0;
  return false;
}

// Ctrl-C stops the run through the library's cancellation: status 130 (not death by the
// signal), one line, and no output or temporary file. trell-flow's standard error is a pipe
// that is full when it starts, so its first progress line waits, before any output is written,
// until the signal has come and the pipe is read.
TEST_F(TrellFlowInputs, CtrlCEndsTheRunWithNothingWritten) {
  const std::vector<std::string> before = listing();
  int errorPipe[2];
  ASSERT_EQ(::pipe(errorPipe), 0);
  // Non-blocking for the filling only: write then fails once the pipe is full, where it would
  // otherwise wait forever, as nothing reads yet.
  ASSERT_EQ(::fcntl(errorPipe[1], F_SETFL, O_NONBLOCK), 0);
  const std::string filler(4096, '.');
  while (::write(errorPipe[1], filler.data(), filler.size()) > 0) {
  }
  // Blocking again before the fork, because the flag belongs to the open pipe end that the child
  // shares: with it set, the tool's write would fail instead of waiting.
  ASSERT_EQ(::fcntl(errorPipe[1], F_SETFL, 0), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child makes the full pipe its standard error and becomes the tool. If exec fails, _exit
  // ends it with 98 without running the test program's exit handlers or flushing its copied
  // buffers.
  if (child == 0) {
    ::dup2(errorPipe[1], STDERR_FILENO);
    ::close(errorPipe[0]);
    const std::string tool = toolPath().string();
    ::execl(tool.c_str(), tool.c_str(), path("a.png").c_str(), path("b.png").c_str(), "-o",
            path("forward.flo").c_str(), "--backward", path("backward.flo").c_str(), "--color",
            "--threads", "2", static_cast<char*>(nullptr));
    ::_exit(98);
  }
  ::close(errorPipe[1]);
  // A signal sent before the tool has its handler would kill it, so this waits until the handler
  // is there. waitpid with WNOHANG returns 0 while the child runs, so an early end fails the test
  // instead of looping on.
  while (!catchesInterrupt(child)) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, WNOHANG), 0) << "trell-flow ended early";
    ::usleep(1000);
  }
  ASSERT_EQ(::kill(child, SIGINT), 0);
  std::string errors;
  char buffer[4096];
  // Draining the pipe lets the waiting write go on. The loop ends when the child exits, because
  // the parent has closed its own write end; with that still open, read would never see the end.
  for (ssize_t n; (n = ::read(errorPipe[0], buffer, sizeof buffer)) > 0;) errors.append(buffer, n);
  ::close(errorPipe[0]);
  // Drops the filler; if nothing but dots came, find_first_not_of gives npos and the whole string
  // is erased.
  errors.erase(0, errors.find_first_not_of('.'));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  // 130 is 128 + 2, the value a shell shows for SIGINT, here returned by a normal exit.
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_THAT(errors, HasSubstr("trell-flow: interrupted; nothing written\n"));
  EXPECT_EQ(listing(), before);
}

}  // namespace
}  // namespace trl::tools
