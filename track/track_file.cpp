/*
 * Writes point tracks to a text file and reads them back with strict checks. The counts of frames
 * and tracks stand at the top of the file but are known only at the end, so TrackFileWriter
 * collects the tracks in a scratch file, and commit() writes header and tracks to a temporary file
 * that it renames to the target. writeTracks drives the same writer for a whole set. readTracks
 * takes the text line by line through LineReader and throws at the first fault, naming the line.
 */
#include "track/track_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string_view>

namespace trl::track {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& fileName, const std::string& what) {
  throw TrackFileError(fileName + ": " + what);
}

// Reads errno, so it has to be called before another library call can change it.
std::string systemError() {
  return std::strerror(errno);
}

// A hidden file beside the target with the same extension, created with the
// mode a plain creation would give.
std::string createTemporaryBeside(const std::string& fileName) {
  const fs::path target(fileName);
  if (target.filename().empty()) fail(fileName, "not a file name");
  // The temporary file shares the target's folder, so the rename in commit() stays within one file
  // system.
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::error_code error;
  const fs::file_status status = fs::status(folder, error);
  if (!fs::exists(status)) fail(fileName, "folder " + folder.string() + " does not exist");
  if (!fs::is_directory(status)) fail(fileName, folder.string() + " is not a folder");
  if (fs::is_directory(fs::status(target, error))) fail(fileName, "is a folder, not a file");
  const std::string extension = target.extension().string();
  // For out/tracks.txt the template is out/.tracks.tmp-XXXXXX.txt. mkstemps replaces the six X in
  // place and must be told the length of what follows them, here 4.
  std::string hidden = ".";
  hidden += target.stem().string();
  hidden += ".tmp-XXXXXX";
  hidden += extension;
  std::string tempName = (folder / hidden).string();
  const int fd = ::mkstemps(tempName.data(), static_cast<int>(extension.size()));
  if (fd < 0)
    fail(fileName, "folder " + folder.string() + " is not writable (" + systemError() + ")");
  // The mask can be read only by setting it, so it is put back at once. mkstemps creates the file
  // with mode 0600; with a mask of 022 the fchmod makes it 0644.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  ::close(fd);
  return tempName;
}

// The shortest text that reads back as the same float.
void appendNumber(std::string& line, float value) {
  char text[32];
  // to_chars writes no terminating zero, so the text ends at result.ptr. It ignores the locale, so
  // the decimal sign is a point everywhere.
  const auto result = std::to_chars(text, text + sizeof text, value);
  line.append(text, result.ptr);
}

void appendNumber(std::string& line, long long value) {
  char text[24];
  const auto result = std::to_chars(text, text + sizeof text, value);
  line.append(text, result.ptr);
}

// Refuses what readTracks would refuse as well: a length of 0 and a negative frame.
void checkTrack(const Track& track) {
  if (track.points.empty()) throw std::invalid_argument("a track to write has no points");
  if (track.firstFrame < 0)
    throw std::invalid_argument("a track to write starts at frame " +
                                std::to_string(track.firstFrame));
}

// "label length" and the points of one track.
std::string trackText(const Track& track) {
  std::string text;
  appendNumber(text, static_cast<long long>(track.label));
  text += ' ';
  appendNumber(text, static_cast<long long>(track.points.size()));
  text += '\n';
  // Frames are not stored per point but follow from the position: a track with label 7, first
  // frame 3 and two points gives "7 2" and then lines ending in 3 and 4.
  for (std::size_t k = 0; k < track.points.size(); ++k) {
    appendNumber(text, track.points[k].x);
    text += ' ';
    appendNumber(text, track.points[k].y);
    text += ' ';
    appendNumber(text, static_cast<long long>(track.firstFrame + k));
    text += '\n';
  }
  return text;
}

}  // namespace

TrackFileWriter::TrackFileWriter(std::string fileName) : mFileName(std::move(fileName)) {
  // Created in the constructor, so that a missing or unwritable folder shows before any track is
  // computed.
  mTempName = createTemporaryBeside(mFileName);
  mScratch = std::tmpfile();
  if (!mScratch) {
    // The destructor does not run when a constructor throws, so the temporary file is removed
    // here. The error text is taken first because unlink may change errno.
    const std::string error = systemError();
    ::unlink(mTempName.c_str());
    fail(mFileName, "cannot create a scratch file: " + error);
  }
}

TrackFileWriter::~TrackFileWriter() {
  if (mScratch) std::fclose(mScratch);
  // After a commit the temporary name is gone through the rename; otherwise the file is still
  // there and is removed.
  if (!mCommitted) ::unlink(mTempName.c_str());
}

void TrackFileWriter::add(const Track& track) {
  checkTrack(track);
  const std::string text = trackText(track);
  if (std::fwrite(text.data(), 1, text.size(), mScratch) != text.size())
    fail(mFileName, "cannot write the scratch file: " + systemError());
  // Count and last frame change only after the text is written; commit() puts the one in the
  // header and checks the other.
  ++mCount;
  mLastFrame = std::max(mLastFrame, track.lastFrame());
}

void TrackFileWriter::commit(int frameCount) {
  if (mCommitted) throw std::logic_error("TrackFileWriter::commit: already committed");
  // Frames count from 0, so a track that reaches frame 19 needs a frame count of at least 20.
  if (frameCount <= mLastFrame)
    throw std::invalid_argument("a track file of " + std::to_string(frameCount) +
                                " frames cannot hold a track that reaches frame " +
                                std::to_string(mLastFrame));
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(mTempName.c_str(), "wb"),
                                                      &std::fclose);
  if (!out) fail(mFileName, "cannot write: " + systemError());
  const std::string header = std::to_string(frameCount) + "\n" + std::to_string(mCount) + "\n";
  bool ok = std::fwrite(header.data(), 1, header.size(), out.get()) == header.size();
  // A stream that was written needs a flush or a seek before it is read; the seek also goes back
  // to the first track.
  ok = ok && std::fflush(mScratch) == 0 && std::fseek(mScratch, 0, SEEK_SET) == 0;
  char buffer[1 << 16];
  while (ok) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, mScratch);
    if (n == 0) {
      // fread returns 0 both at the end and on an error, and only ferror tells them apart.
      ok = !std::ferror(mScratch);
      break;
    }
    ok = std::fwrite(buffer, 1, n, out.get()) == n;
  }
  ok = ok && std::fflush(out.get()) == 0;
  if (!ok) fail(mFileName, "cannot write: " + systemError());
  // release() gives up ownership so that the file is closed just once, here, where a write error
  // that shows up at closing can still be reported.
  if (std::fclose(out.release()) != 0) fail(mFileName, "cannot write: " + systemError());
  // An existing target keeps its old content up to this point and is then replaced as a whole.
  if (std::rename(mTempName.c_str(), mFileName.c_str()) != 0)
    fail(mFileName, "cannot write: " + systemError());
  mCommitted = true;
}

void writeTracks(const std::string& fileName, const TrackSet& set) {
  // The whole set is checked before the writer exists, so a bad track does not even create a
  // temporary file.
  for (const Track& track : set.tracks) checkTrack(track);
  TrackFileWriter writer(fileName);
  for (const Track& track : set.tracks) writer.add(track);
  writer.commit(set.frameCount);
}

namespace {

// One line of a track file split into its fields, with the checks that
// report "NAME:LINE: ...".
class LineReader {
 public:
  LineReader(const std::string& fileName) : mFileName(fileName), mIn(fileName) {
    std::error_code error;
    // On Linux a folder can be opened for reading and fails only at the first read, so the stream
    // state alone would not show it.
    if (fs::is_directory(fileName, error)) fail(fileName, "is a folder, not a track file");
    if (!mIn) fail(fileName, "cannot open: " + systemError());
  }

  // The next line that is not blank; false at the end of the file.
  bool next() {
    while (std::getline(mIn, mLine)) {
      // Blank lines are skipped but counted, so the number in a message is the true line of the
      // file.
      ++mNumber;
      split();
      if (!mFields.empty()) return true;
    }
    if (mIn.bad()) fail(mFileName, "cannot read: " + systemError());
    ++mNumber;  // the faults found at the end are reported one line past the last
    mFields.clear();
    return false;
  }

  [[noreturn]] void error(const std::string& what) const {
    throw TrackFileError(mFileName + ":" + std::to_string(mNumber) + ": " + what);
  }

  // The line must hold exactly `count` fields, described by `what`.
  void expect(std::size_t count, const char* what) const {
    if (mFields.size() != count)
      error(std::string("expected ") + what + ", found \"" + text() + "\"");
  }

  // Call expect() first: the index k is not checked here.
  long long integer(std::size_t k, const char* what) const {
    long long value = 0;
    const std::string_view f = mFields[k];
    const auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), value);
    // The whole field must be used up: "12a" and "1.5" stop early and are refused, and a value too
    // large for long long sets ec.
    if (ec != std::errc() || end != f.data() + f.size())
      error(std::string(what) + " is not a whole number: \"" + std::string(f) + "\"");
    return value;
  }

  float coordinate(std::size_t k, const char* what) const {
    float value = 0;
    const std::string_view f = mFields[k];
    const auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), value);
    // from_chars accepts "inf" and "nan", so finiteness needs its own test.
    if (ec != std::errc() || end != f.data() + f.size() || !std::isfinite(value))
      error(std::string(what) + " is not a finite number: \"" + std::string(f) + "\"");
    return value;
  }

 private:
  void split() {
    mFields.clear();
    std::string_view rest(mLine);
    while (true) {
      // The carriage return counts as a blank, so lines ending in CR LF split the same way.
      const std::size_t start = rest.find_first_not_of(" \t\r");
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      // For the last field find_first_of finds nothing and returns npos; min turns that into the
      // rest of the line.
      const std::size_t end = std::min(rest.find_first_of(" \t\r"), rest.size());
      mFields.push_back(rest.substr(0, end));
      rest.remove_prefix(end);
    }
  }
  std::string text() const {
    std::string t = mLine.substr(0, 40);
    if (mLine.size() > 40) t += "...";
    return t;
  }

  std::string mFileName;
  std::ifstream mIn;
  std::string mLine;
  // Views into mLine, valid only until next() reads another line.
  std::vector<std::string_view> mFields;
  long long mNumber = 0;
};

}  // namespace

TrackSet readTracks(const std::string& fileName) {
  LineReader in(fileName);
  constexpr long long kMaxCount = std::numeric_limits<int>::max();
  TrackSet set;

  if (!in.next()) in.error("the file is empty: expected the number of frames");
  in.expect(1, "the number of frames");
  const long long frames = in.integer(0, "the number of frames");
  if (frames < 0 || frames > kMaxCount)
    in.error("the number of frames " + std::to_string(frames) + " is out of range");
  set.frameCount = static_cast<int>(frames);

  if (!in.next()) in.error("the file ends before the number of tracks");
  in.expect(1, "the number of tracks");
  const long long count = in.integer(0, "the number of tracks");
  if (count < 0 || count > kMaxCount)
    in.error("the number of tracks " + std::to_string(count) + " is out of range");
  // The count is only the file's claim, so at most 65536 entries are reserved; the vector grows
  // when more tracks really follow.
  set.tracks.reserve(static_cast<std::size_t>(std::min(count, 1LL << 16)));

  for (long long k = 0; k < count; ++k) {
    const std::string which = "track " + std::to_string(k + 1) + " of " + std::to_string(count);
    if (!in.next()) in.error("the file ends before " + which);
    in.expect(2, "\"label length\"");
    Track track;
    const long long label = in.integer(0, "the label");
    const long long length = in.integer(1, "the length");
    if (label < std::numeric_limits<int>::min() || label > std::numeric_limits<int>::max())
      in.error("the label " + std::to_string(label) + " is out of range");
    if (length < 1)
      in.error(which + " has length " + std::to_string(length) + ": at least one point is needed");
    // A track has one point per frame without gaps, so it cannot be longer than the sequence.
    if (length > frames)
      in.error(which + " has length " + std::to_string(length) + ", more than the " +
               std::to_string(frames) + " frames");
    track.label = static_cast<int>(label);
    // Capped: the declared length is the file's word, and a short file must not reserve it.
    track.points.reserve(static_cast<std::size_t>(std::min(length, 1LL << 12)));
    for (long long i = 0; i < length; ++i) {
      if (!in.next())
        in.error("the file ends inside " + which + " (after " + std::to_string(i) + " of " +
                 std::to_string(length) + " points)");
      in.expect(3, "\"x y frame\"");
      const float x = in.coordinate(0, "x");
      const float y = in.coordinate(1, "y");
      const long long frame = in.integer(2, "the frame");
      if (frame < 0 || frame >= frames)
        in.error("frame " + std::to_string(frame) + " is outside the sequence of " +
                 std::to_string(frames) + " frames");
      // The first point sets the start and point i must lie in frame firstFrame + i: after a start
      // at 3, the next must be 4. Gaps and repeats are refused because Track keeps only the first
      // frame.
      if (i == 0)
        track.firstFrame = static_cast<int>(frame);
      else if (frame != track.firstFrame + i)
        in.error("frame " + std::to_string(frame) + " does not follow frame " +
                 std::to_string(track.firstFrame + i - 1) + " of " + which);
      track.points.push_back({x, y});
    }
    set.tracks.push_back(std::move(track));
  }
  // Blank lines at the end pass, since next() skips them; any other text means that the count in
  // the header is wrong.
  if (in.next()) in.error("unexpected text after the last of " + std::to_string(count) + " tracks");
  return set;
}

}  // namespace trl::track
