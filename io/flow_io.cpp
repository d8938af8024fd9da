// The checks here give the tools their own one-line messages; the reading and
// writing itself is the library's (COpticFlow::readMiddlebury, writeMiddlebury).
#include "io/flow_io.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "flow/COpticFlowPart.h"
#include "io/image_io.h"

namespace trl::tools {
namespace {

[[noreturn]] void fail(const std::string& fileName, const std::string& what) {
  throw FileError(fileName + ": " + what);
}

std::int32_t littleEndianInt(const unsigned char* b) {
  return static_cast<std::int32_t>(std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 |
                                   std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24);
}

// Everything the reader would refuse, found before it runs, so that the
// message says what is wrong with the file.
void checkFlowFile(const std::string& fileName) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(fileName.c_str(), "rb"),
                                                       &std::fclose);
  if (!file) fail(fileName, std::string("cannot open: ") + std::strerror(errno));
  struct stat info;
  if (::fstat(::fileno(file.get()), &info) != 0)
    fail(fileName, std::string("cannot read: ") + std::strerror(errno));
  if (S_ISDIR(info.st_mode)) fail(fileName, "is a folder, not a .flo file");
  unsigned char header[12];
  const std::size_t n = std::fread(header, 1, sizeof header, file.get());
  if (n < 4 || std::memcmp(header, "PIEH", 4) != 0)
    fail(fileName, "not a .flo flow file (no PIEH tag)");
  if (n < sizeof header) fail(fileName, "broken .flo file: header cut short");
  const long long width = littleEndianInt(header + 4), height = littleEndianInt(header + 8);
  if (width < 1 || height < 1 || 2 * width * height >= (1LL << 31))
    fail(fileName,
         "broken .flo file: invalid size " + std::to_string(width) + "x" + std::to_string(height));
  const long long expected = 12 + 8 * width * height;
  if (S_ISREG(info.st_mode) && info.st_size != expected)
    fail(fileName, "broken .flo file: " + std::to_string(info.st_size) + " bytes, " +
                       std::to_string(expected) + " expected for " + std::to_string(width) + "x" +
                       std::to_string(height));
}

}  // namespace

CTensor<float> readFlow(const std::string& fileName) {
  checkFlowFile(fileName);
  CTensor<float> flow;
  if (!COpticFlow::readMiddlebury(fileName.c_str(), flow)) fail(fileName, "cannot read");
  return flow;
}

void writeFlow(const CTensor<float>& flow, const std::string& fileName, StagedFiles* staged) {
  if (flow.zSize() != 2 || flow.xSize() < 1 || flow.ySize() < 1)
    throw std::invalid_argument("writeFlow needs a non-empty two-channel flow, not " +
                                std::to_string(flow.xSize()) + "x" + std::to_string(flow.ySize()) +
                                "x" + std::to_string(flow.zSize()));
  const auto write = [&](const std::string& tempName) {
    // The library's writer takes the field by non-const reference but only reads it.
    if (!COpticFlow::writeMiddlebury(const_cast<CTensor<float>&>(flow), tempName.c_str()))
      fail(fileName, "cannot write");
  };
  // The temporary always ends in .flo: the library's writer warns about any other name.
  if (staged)
    staged->add(fileName, write, ".flo");
  else
    writeAtomically(fileName, write, ".flo");
}

}  // namespace trl::tools
