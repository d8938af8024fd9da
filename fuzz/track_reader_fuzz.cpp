// Fuzz target of the track file reader. Beyond what the sanitizers catch: a file is either
// refused with a TrackFileError or read into tracks that the writer turns into a file that
// reads back as the same tracks.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_file.h"
#include "track/track_file.h"

namespace {

// A scratch folder for the written copies, removed when the fuzzer exits.
struct ScratchFolder {
  std::string name;
  ScratchFolder() {
    char pattern[] = "/tmp/trell-track-fuzz-XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    name = pattern;
  }
  ~ScratchFolder() {
    std::error_code error;
    std::filesystem::remove_all(name, error);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static trl::fuzz::InputFile file;
  static const ScratchFolder scratch;
  const std::string& folder = scratch.name;
  const std::string& name = file.hold(data, size);
  trl::track::TrackSet set;
  try {
    set = trl::track::readTracks(name);
  } catch (const trl::track::TrackFileError&) {
    return 0;
  }
  const std::string copy = folder + "/copy.txt";
  trl::track::writeTracks(copy, set);
  const trl::track::TrackSet again = trl::track::readTracks(copy);
  if (again.frameCount != set.frameCount || again.tracks != set.tracks) trl::fuzz::wrongResult();
  return 0;
}
