// Image files for the tools, the Python module and C++ users: PNG, JPEG and the Netpbm formats
// PBM, PGM and PPM read into a three-channel CTensor<float> of 0..255, PNG
// written from one, and whole-file-or-nothing writes through a temporary file.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "containers/CTensor.h"

namespace trl::tools {

// Every failure of the file handling here: a one-line message that names the
// file and what is wrong with it.
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Largest image the loader accepts, checked against the header before any
// pixel memory is allocated.
inline constexpr int kMaxImageSide = 65535;
inline constexpr long long kMaxImagePixels = 1LL << 26;

// Reads an image by its content (not its extension) into width x height x 3
// floats in 0..255: grey becomes three equal channels, alpha is dropped,
// samples of more than 8 bits (16-bit PNG, Netpbm maxval up to 65535) are
// scaled by 255 / maxval, keeping their fraction. Throws FileError.
CTensor<float> loadImage(const std::string& fileName);

// Writes a three-channel image as an 8-bit RGB PNG (values rounded and clamped
// to 0..255) through writeAtomically, or into `staged` when given. Throws
// FileError, or std::invalid_argument for an image without three channels.
class StagedFiles;
void writePng(const CTensor<float>& image, const std::string& fileName,
              StagedFiles* staged = nullptr);

// The sample a PNG written by writePng holds for the value v: the nearest
// whole number in 0..255 (halves rounded up), 0 for NaN.
float pngSample(float v);

// Throws FileError unless fileName names a file (not a folder) in an
// existing folder where a file can be created (tried with a temporary file,
// removed at once): the checks a write makes first, for callers that want to
// fail before long work.
void checkOutputFile(const std::string& fileName);

// Whether two names reach one file or folder, existing or not: "f.flo", "./f.flo", a link to
// it and a hard link are the same, as are "d" and "d/".
bool samePlace(const std::string& a, const std::string& b);

// Throws FileError unless every output can be written (checkOutputFile), none would
// overwrite an input ("output would overwrite the input image", or the inputKind given),
// and no two outputs name one file.
void checkOutputs(const std::vector<std::string>& outputs, const std::vector<std::string>& inputs,
                  const std::string& inputKind = "image");

// Creates the folder if it is missing (its parent must exist). Throws FileError.
void makeOutputFolder(const std::string& folder);

// A set of files written under temporary names beside their targets (same
// folder, hidden, the same or a given extension) and renamed to their targets together by
// commit(), so that a failure while writing any of them leaves none of them.
// Temporary files not yet committed are removed when the set is destroyed.
class StagedFiles {
 public:
  StagedFiles() = default;
  ~StagedFiles();
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;

  // Creates the temporary file for fileName and lets `write` fill it by name.
  // The temporary name ends in tempExtension when one is given (for writers
  // that insist on theirs whatever the target is called), else in fileName's.
  // Throws FileError (or what `write` throws), removing that temporary file.
  void add(const std::string& fileName,
           const std::function<void(const std::string& tempName)>& write,
           const std::string& tempExtension = {});

  // Renames every temporary file to its target, in the order added. Throws
  // FileError if a rename fails; the files not yet renamed are then removed.
  void commit();

 private:
  struct Staged {
    std::string tempName, fileName;
  };
  std::vector<Staged> mStaged;
};

// One file through StagedFiles: fileName is replaced whole or left as it was.
// Throws FileError (or what `write` throws).
void writeAtomically(const std::string& fileName,
                     const std::function<void(const std::string& tempName)>& write,
                     const std::string& tempExtension = {});

}  // namespace trl::tools
