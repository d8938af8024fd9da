// Decoders behind loadImage, one per file family, and the helpers they share.
// Each reads from an open file positioned at its start and throws FileError
// with a message that names `fileName`.
#pragma once

#include <cstdio>
#include <string>

#include "containers/CTensor.h"
#include "io/image_io.h"

namespace trl::tools::codecs {

CTensor<float> readPng(std::FILE* file, const std::string& fileName);
CTensor<float> readJpeg(std::FILE* file, const std::string& fileName);
CTensor<float> readNetpbm(std::FILE* file, const std::string& fileName);

// Writes `image` as 8-bit RGB PNG into an open file.
void writePngFile(const CTensor<float>& image, std::FILE* file, const std::string& fileName);

// FileError("fileName: what").
[[noreturn]] void fail(const std::string& fileName, const std::string& what);

// Creates a hidden temporary file ".STEM.tmp-XXXXXX.EXT" beside fileName, with its extension or
// tempExtension when given (writers that choose a format by the name see the right one), and the
// mode a plain creation would give; returns its name. Refuses first what no write could make:
// no file name, a missing folder, a folder in the file's place.
std::string createTemporaryBeside(const std::string& fileName,
                                  const std::string& tempExtension = {});

// Rejects extents the loader does not accept, before anything is allocated.
void checkExtents(const std::string& fileName, long long width, long long height);

// Stores one row of `channels` interleaved samples (1 grey, 2 grey+alpha,
// 3 RGB, 4 RGBA) into row y of a width x height x 3 image, scaled by
// 255 / maxval; alpha is dropped.
template <class Sample>
void storeRow(CTensor<float>& image, int y, const Sample* samples, int channels, double maxval) {
  const int width = image.xSize();
  const bool colour = channels >= 3;
  for (int x = 0; x < width; ++x) {
    const Sample* s = samples + static_cast<long long>(x) * channels;
    for (int c = 0; c < 3; ++c) {
      // In double, so that 8-bit samples stay whole and maxval maps to 255.
      image(x, y, c) = static_cast<float>(static_cast<double>(s[colour ? c : 0]) * 255.0 / maxval);
    }
  }
}

}  // namespace trl::tools::codecs
