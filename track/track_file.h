// Track files: the plain-text trajectories that motion-segmentation tools
// read. Line 1 the number of frames, line 2 the number of tracks, then per
// track a line "label length" followed by `length` lines "x y frame" (frames
// counted from 0, consecutive). A streaming writer that replaces its target
// whole or not at all, a writer for a set in memory, and a reader that
// rejects malformed files with the line where it found the fault.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "track/tracker.h"

namespace trl::track {

// Every failure of reading or writing a track file: one line that starts
// with the file name (and, for a malformed file, the line number:
// "tracks.txt:7: ...").
class TrackFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TrackSet {
  int frameCount = 0;
  std::vector<Track> tracks;
};

// Writes tracks one by one without holding them: they are kept in an
// anonymous scratch file until commit writes the target under a hidden
// temporary name beside it (".NAME.tmp-XXXXXX") and renames it. Without a
// commit (an error, an exception) the target is left as it was.
class TrackFileWriter {
 public:
  // Throws TrackFileError when the target's folder is missing or not
  // writable (tried at once, so that a long run does not fail at its end).
  explicit TrackFileWriter(std::string fileName);
  ~TrackFileWriter();
  TrackFileWriter(const TrackFileWriter&) = delete;
  TrackFileWriter& operator=(const TrackFileWriter&) = delete;

  // Appends a track. Throws TrackFileError when writing fails, or
  // std::invalid_argument for a track without points or before frame 0.
  void add(const Track& track);

  // Writes the file for frameCount frames (>= the last frame of every track
  // + 1) and renames it to the target. Throws TrackFileError or
  // std::invalid_argument.
  void commit(int frameCount);

  long long trackCount() const { return mCount; }

 private:
  std::string mFileName, mTempName;
  std::FILE* mScratch = nullptr;
  long long mCount = 0;
  int mLastFrame = -1;
  bool mCommitted = false;
};

// The same for a whole set at once.
void writeTracks(const std::string& fileName, const TrackSet& tracks);

// Reads a track file. Throws TrackFileError "NAME: ..." when it cannot be
// read, or "NAME:LINE: ..." for the first malformed line: a missing or
// non-numeric field, a negative count or length, a frame outside the
// sequence or out of order, a non-finite coordinate, a file that ends early
// or goes on after the last track.
TrackSet readTracks(const std::string& fileName);

}  // namespace trl::track
