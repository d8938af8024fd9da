// The folder and pattern sources, the selection of frames, and the dispatch
// of an input name to its source.
#include "io/frame_source.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "io/image_io.h"
#include "io/video_io.h"

namespace trl::tools {
namespace {

namespace fs = std::filesystem;

// A plain ASCII test: it does not depend on the locale and takes a negative char, which
// std::isdigit does not.
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Serves folders and patterns alike: openFrames collects the names beforehand, and an image is
// loaded when next reaches it.
class FileListSource : public FrameSource {
 public:
  explicit FileListSource(std::vector<std::string> files, std::vector<std::string> skipped = {})
      : mFiles(std::move(files)), mSkipped(std::move(skipped)) {}
  std::vector<std::string> inputFiles() const override { return mFiles; }
  std::vector<std::string> skippedFiles() const override { return mSkipped; }
  bool next(CTensor<float>& frame) override {
    if (mNext >= mFiles.size()) return false;
    // The name and the position move on before the load, so when loadImage throws, frameName
    // already gives the failing file.
    mName = mFiles[mNext++];
    frame = loadImage(mName);
    return true;
  }
  // Does not open the file, where the base class would decode the frame just to drop it; a broken
  // image that is passed over raises no error.
  bool skip() override {
    if (mNext >= mFiles.size()) return false;
    mName = mFiles[mNext++];
    return true;
  }
  std::string frameName() const override { return mName; }
  long long frameCountHint() const override { return static_cast<long long>(mFiles.size()); }

 private:
  std::vector<std::string> mFiles;
  std::size_t mNext = 0;
  std::string mName;
  std::vector<std::string> mSkipped;
};

// A pattern's text before and after its one conversion, and the conversion
// as printf takes it.
struct Pattern {
  std::string format;  // with "%%" kept, for snprintf
  bool valid = false;
};

// The text later serves as snprintf's format with a single int argument, so one %d-style
// conversion may pass and no other: a second one, or a %s, would read an argument that is not
// there.
Pattern parsePattern(const std::string& text) {
  Pattern p;
  int conversions = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 1 < text.size() && text[i + 1] == '%') {
      // Steps over both signs, so that "%%d" is a percent sign and a plain d, not a conversion.
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    if (j < text.size() && text[j] == '0') ++j;
    while (j < text.size() && isDigit(text[j])) ++j;
    // A '%' that ends the text runs j to the end and is refused here, as are %s and %-5d.
    if (j >= text.size() || text[j] != 'd' || j - i > 4) return p;  // widths up to 99
    ++conversions;
    i = j;
  }
  p.valid = conversions == 1;
  p.format = text;
  return p;
}

// Empty when the name does not fit the buffer. isFile is false for an empty name, so openFrames
// takes such a number as missing.
std::string patternName(const Pattern& p, int number) {
  char name[4096];
  const int n = std::snprintf(name, sizeof name, p.format.c_str(), number);
  return n > 0 && n < static_cast<int>(sizeof name) ? std::string(name) : std::string();
}

// With an error code the test returns false for a missing or unreachable name instead of throwing.
bool isFile(const std::string& name) {
  std::error_code error;
  return fs::is_regular_file(name, error);
}

// Takes the frames start, start + step, ... of a source, at most count.
class SelectedSource : public FrameSource {
 public:
  SelectedSource(std::unique_ptr<FrameSource> source, const FrameSelection& s)
      : mSource(std::move(source)), mSelection(s) {}
  // The inherited skip also comes through here, so it passes over a frame of the selection, not of
  // the input.
  bool next(CTensor<float>& frame) override {
    if (mSelection.count > 0 && mTaken >= mSelection.count) return false;
    // The first call passes over start frames, later ones step - 1. With start 1 and step 3 the
    // gaps are 1, 2, 2, which gives frames 1, 4, 7.
    const int gap = mTaken == 0 ? mSelection.start : mSelection.step - 1;
    for (int k = 0; k < gap; ++k)
      if (!mSource->skip()) return false;
    if (!mSource->next(frame)) return false;
    ++mTaken;
    return true;
  }
  std::string frameName() const override { return mSource->frameName(); }
  double framesPerSecond() const override { return mSource->framesPerSecond(); }
  std::vector<std::string> inputFiles() const override { return mSource->inputFiles(); }
  std::vector<std::string> skippedFiles() const override { return mSource->skippedFiles(); }
  long long frameCountHint() const override {
    const long long all = mSource->frameCountHint();
    // Unknown stays unknown even when count is set, as the source may end before count frames.
    if (all < 0) return -1;
    const long long after = all - mSelection.start;
    // Rounds up, since the first frame left is taken whatever the step: 10 frames with start 1 and
    // step 3 leave 9, and (9 - 1) / 3 + 1 = 3.
    const long long selected = after <= 0 ? 0 : (after - 1) / mSelection.step + 1;
    return mSelection.count > 0 ? std::min<long long>(selected, mSelection.count) : selected;
  }

 private:
  std::unique_ptr<FrameSource> mSource;
  FrameSelection mSelection;
  // Frames returned so far; 0 also means that the start gap is still to come.
  int mTaken = 0;
};

// Whether the file starts like an image loadImage reads.
bool looksLikeImage(const std::string& fileName) {
  std::FILE* file = std::fopen(fileName.c_str(), "rb");
  if (!file) return false;
  unsigned char head[8] = {};
  const std::size_t n = std::fread(head, 1, sizeof head, file);
  std::fclose(file);
  static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // The length tests keep short files from matching. P7 (PAM) counts too, though loadImage refuses
  // it, so such a file is reported as an image and not handed to openVideo.
  return (n >= 8 && std::memcmp(head, kPng, 8) == 0) ||
         (n >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) ||
         (n >= 2 && head[0] == 'P' && head[1] >= '1' && head[1] <= '7');
}

}  // namespace

// Walks both names together, digit run against digit run, otherwise character against character;
// the first difference decides. Equal names give false, as std::sort requires.
bool naturalLess(const std::string& a, const std::string& b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      std::size_t ei = i, ej = j;
      while (ei < a.size() && isDigit(a[ei])) ++ei;
      while (ej < b.size() && isDigit(b[ej])) ++ej;
      // Compare the values: without leading zeros, the longer run is larger.
      std::size_t si = i, sj = j;
      while (si + 1 < ei && a[si] == '0') ++si;
      while (sj + 1 < ej && b[sj] == '0') ++sj;
      // The runs are not converted to integers, so long ones cannot overflow. The last digit is
      // kept even when it is 0, so "000" compares as "0".
      if (ei - si != ej - sj) return ei - si < ej - sj;
      // At equal length the order as text is the order of the values.
      const int order = a.compare(si, ei - si, b, sj, ej - sj);
      if (order != 0) return order < 0;
      // This decides at once, before the rest of the names is seen: "img1b" sorts before "img01a".
      if (ei - i != ej - j) return ei - i < ej - j;  // fewer leading zeros first
      i = ei;
      j = ej;
    } else {
      // Compared unsigned, so bytes above 127 sort after ASCII whether or not char is signed.
      if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
      ++i;
      ++j;
    }
  }
  // One name is used up here, and the one with less left, a prefix of the other apart from equal
  // digit runs, comes first.
  return a.size() - i < b.size() - j;
}

bool hasImageExtension(const std::string& fileName) {
  std::string extension = fs::path(fileName).extension().string();
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* known : {".png", ".jpg", ".jpeg", ".pbm", ".pgm", ".ppm", ".pnm"})
    if (extension == known) return true;
  return false;
}

std::string describeSkipped(const std::vector<std::string>& skipped) {
  // front() needs a non-empty list, which openFrames checks before it calls.
  const std::string first = fs::path(skipped.front()).filename().string();
  if (skipped.size() == 1) return "passed over 1 file that is not an image: " + first;
  return "passed over " + std::to_string(skipped.size()) + " files that are not images, such as " +
         first;
}

std::vector<std::string> folderFrames(const std::string& folder,
                                      std::vector<std::string>* skipped) {
  std::vector<std::string> names;
  std::error_code error;
  fs::directory_iterator it(folder, error), end;
  if (error) throw FileError(folder + ": cannot read the folder: " + error.message());
  for (; it != end; it.increment(error)) {
    if (error) throw FileError(folder + ": cannot read the folder: " + error.message());
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    std::error_code statError;
    // An entry whose status cannot be read, such as a broken link, counts as no folder. With an
    // image name it stays in the list, so loading reports it rather than the sequence silently
    // losing a frame.
    if (fs::is_directory(it->path(), statError)) continue;
    if (hasImageExtension(name))
      names.push_back(name);
    else if (skipped)
      skipped->push_back((fs::path(folder) / name).string());
  }
  // A directory is listed in no particular order, so the frame order comes from this sort alone.
  std::sort(names.begin(), names.end(), naturalLess);
  if (skipped) std::sort(skipped->begin(), skipped->end(), naturalLess);
  for (std::string& name : names) name = (fs::path(folder) / name).string();
  return names;
}

std::unique_ptr<FrameSource> openFrames(const std::string& input, const FrameSelection& s) {
  // SelectedSource relies on these ranges: it divides by step and uses start as a number of skips.
  if (s.start < 0 || s.count < 0 || s.step < 1)
    throw std::invalid_argument("frame selection needs start >= 0, count >= 0 and step >= 1");
  std::unique_ptr<FrameSource> source;
  std::error_code error;
  const fs::file_status status = fs::status(input, error);
  if (fs::is_directory(status)) {
    std::vector<std::string> skipped;
    std::vector<std::string> files = folderFrames(input, &skipped);
    if (files.empty())
      throw FileError(input + ": the folder has no frames" +
                      (skipped.empty() ? std::string() : " (" + describeSkipped(skipped) + ")"));
    source = std::make_unique<FileListSource>(std::move(files), std::move(skipped));
  } else if (!fs::exists(status) && input.find('%') != std::string::npos) {
    // An existing file with a '%' in its name does not come here; it is opened under that name.
    const Pattern pattern = parsePattern(input);
    if (!pattern.valid)
      throw FileError(input +
                      ": a frame pattern needs exactly one number such as %d or %05d "
                      "(and %% for a percent sign)");
    int first = 0;
    while (first <= 4 && !isFile(patternName(pattern, first))) ++first;
    if (first > 4)
      throw FileError(input + ": no frame found (" + patternName(pattern, 0) + " to " +
                      patternName(pattern, 4) + " do not exist)");
    std::vector<std::string> files;
    // The first gap ends the sequence: with 0, 1, 2 and 4 present, three frames are used. The
    // bound keeps k within int.
    for (int k = first; k < (1 << 30); ++k) {
      std::string name = patternName(pattern, k);
      if (!isFile(name)) break;
      files.push_back(std::move(name));
    }
    source = std::make_unique<FileListSource>(std::move(files));
  } else {
    if (!fs::exists(status)) {
      errno = ENOENT;
      throw FileError(input + ": cannot open: " + std::strerror(ENOENT));
    }
    // Has to come before openVideo, as FFmpeg can also decode a still image as a video of one
    // frame.
    if (looksLikeImage(input))
      throw FileError(input +
                      ": a single image; tracking needs a folder of frames, a pattern or a video");
    source = openVideo(input);
  }
  // The default selection (0, 0, 1) passes all frames through unchanged.
  return std::make_unique<SelectedSource>(std::move(source), s);
}

}  // namespace trl::tools
