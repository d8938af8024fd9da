// Image files for the command-line tools: PNG, JPEG and the Netpbm formats
// PBM, PGM and PPM read into a three-channel CTensor<float> of 0..255, PNG
// written from one, and whole-file-or-nothing writes through a temporary file.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include "containers/CTensor.h"

namespace trl::tools {

// Every failure of the tools' file handling: a one-line message that names the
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
// to 0..255) through writeAtomically. Throws FileError, or
// std::invalid_argument for an image without three channels.
void writePng(const CTensor<float>& image, const std::string& fileName);

// Throws FileError unless fileName names a file (not a folder) in an
// existing, writable folder: the checks writeAtomically makes first, for
// callers that want to fail before long work.
void checkOutputFile(const std::string& fileName);

// Creates a temporary file beside fileName (same folder, same extension),
// lets `write` fill it by name, then renames it to fileName. If `write`
// throws or anything else fails, the temporary file is removed and fileName
// is left as it was. Throws FileError (or what `write` throws).
void writeAtomically(const std::string& fileName,
                     const std::function<void(const std::string& tempName)>& write);

}  // namespace trl::tools
