// Reading and writing .flo flow files: the tag "PIEH", width and height as
// int32, then u and v of every pixel interleaved, row by row, as float32; all
// numbers little-endian.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "flow/COpticFlowPart.h"

namespace COpticFlow {

namespace {

constexpr char kTag[4] = {'P', 'I', 'E', 'H'};
constexpr std::size_t kHeaderBytes = 12;
// Values read per step when the file size is not known in advance, so that a
// header with huge extents cannot make the reader allocate before the data shows up.
constexpr std::size_t kChunkValues = std::size_t{1} << 20;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A line on standard output, flushed.
void report(const std::string& line) {
  std::cout << line << std::endl;
}

std::uint32_t littleEndian(std::uint32_t word) {
  if constexpr (std::endian::native == std::endian::big) {
    return (word >> 24) | ((word >> 8) & 0xff00u) | ((word << 8) & 0xff0000u) | (word << 24);
  }
  return word;
}

// The 32-bit word at `bytes`, converted between the file's byte order and the host's.
template <class T>
T decode(const unsigned char* bytes) {
  std::uint32_t word;
  std::memcpy(&word, bytes, 4);
  return std::bit_cast<T>(littleEndian(word));
}

template <class T>
std::uint32_t encode(T value) {
  return littleEndian(std::bit_cast<std::uint32_t>(value));
}

bool writeWord(std::FILE* file, std::uint32_t word) {
  return std::fwrite(&word, 4, 1, file) == 1;
}

// Bytes from the current position to the end, or -1 for a stream that cannot seek.
long long remainingBytes(std::FILE* file) {
  const long position = std::ftell(file);
  if (position < 0 || std::fseek(file, 0, SEEK_END) != 0) return -1;
  const long end = std::ftell(file);
  if (end < 0 || std::fseek(file, position, SEEK_SET) != 0) return -1;
  return static_cast<long long>(end) - position;
}

}  // namespace

bool writeMiddlebury(CTensor<float>& flow, const char* fileName) {
  if (flow.zSize() < 2)
    throw std::invalid_argument("writeMiddlebury: flow has " + std::to_string(flow.zSize()) +
                                " channels, 2 needed");
  const char* extension = std::strrchr(fileName, '.');
  if (extension == nullptr || std::strcmp(extension, ".flo") != 0)
    report(std::string(fileName) + " should have extension '.flo'");

  File file(std::fopen(fileName, "wb"));
  if (!file) {
    report(std::string("Could not open ") + fileName);
    return false;
  }
  bool complete = std::fwrite(kTag, 1, 4, file.get()) == 4;
  const bool widthWritten = writeWord(file.get(), encode(flow.xSize()));
  const bool heightWritten = writeWord(file.get(), encode(flow.ySize()));
  if (!widthWritten || !heightWritten) {
    report("Problem writing header");
    complete = false;
  }

  // One interleaved row at a time: u(x, y), v(x, y) for x = 0 .. xSize-1.
  const int width = flow.xSize();
  std::vector<std::uint32_t> row(2 * static_cast<std::size_t>(width));
  for (int y = 0; y < flow.ySize(); ++y) {
    for (int x = 0; x < width; ++x) {
      row[2 * x] = encode(flow(x, y, 0));
      row[2 * x + 1] = encode(flow(x, y, 1));
    }
    if (!row.empty() && std::fwrite(row.data(), 4, row.size(), file.get()) != row.size())
      complete = false;
  }
  // Buffered bytes only reach the file on closing, so its result counts too.
  if (std::fclose(file.release()) != 0) complete = false;
  if (!complete) report(std::string("Problem writing ") + fileName);
  return complete;
}

bool readMiddlebury(const char* fileName, CTensor<float>& flow) {
  File file(std::fopen(fileName, "rb"));
  if (!file) {
    report(std::string("Could not open ") + fileName);
    return false;
  }
  const std::string name(fileName);
  unsigned char header[kHeaderBytes];
  if (std::fread(header, 1, kHeaderBytes, file.get()) != kHeaderBytes) {
    report(name + " is too short for a .flo header");
    return false;
  }
  if (std::memcmp(header, kTag, 4) != 0) {
    report(name + " is not a .flo file (no tag PIEH)");
    return false;
  }
  const int width = decode<std::int32_t>(header + 4);
  const int height = decode<std::int32_t>(header + 8);
  // Extents checked for sign before their product, which two negative ones would overflow.
  const long long count = width > 0 && height > 0 ? 2LL * width * height : 0;
  if (width <= 0 || height <= 0 || count >= (1LL << 31)) {
    report(name + " has invalid flow extents " + std::to_string(width) + " x " +
           std::to_string(height));
    return false;
  }

  const long long expectedBytes = 4 * count;
  const long long available = remainingBytes(file.get());
  if (available >= 0 && available != expectedBytes) {
    report(name + " holds " + std::to_string(available) + " bytes of flow data, " +
           std::to_string(expectedBytes) + " expected for " + std::to_string(width) + " x " +
           std::to_string(height));
    return false;
  }
  std::vector<std::uint32_t> words;
  if (available >= 0) words.reserve(static_cast<std::size_t>(count));
  while (words.size() < static_cast<std::size_t>(count)) {
    const std::size_t start = words.size();
    const std::size_t wanted = std::min<std::size_t>(kChunkValues, count - start);
    words.resize(start + wanted);
    if (std::fread(words.data() + start, 4, wanted, file.get()) != wanted) {
      report(name + " is truncated: fewer than " + std::to_string(expectedBytes) +
             " bytes of flow data");
      return false;
    }
  }
  if (std::fgetc(file.get()) != EOF) {
    report(name + " holds more than " + std::to_string(expectedBytes) + " bytes of flow data");
    return false;
  }

  flow.resize(width, height, 2);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::size_t i = 2 * (static_cast<std::size_t>(y) * width + x);
      flow(x, y, 0) = std::bit_cast<float>(littleEndian(words[i]));
      flow(x, y, 1) = std::bit_cast<float>(littleEndian(words[i + 1]));
    }
  }
  return true;
}

}  // namespace COpticFlow
