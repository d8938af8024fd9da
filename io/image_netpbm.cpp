// Netpbm reading (PBM, PGM, PPM; plain and raw) through libnetpbm. The
// library reports errors through a process-wide message hook and a longjmp
// buffer, so reads are serialised by a mutex; the decoding function keeps
// every object with a destructor in a record owned by its caller.
#include <netpbm/pam.h>
#include <sys/stat.h>

#include <csetjmp>
#include <cstddef>
#include <mutex>
#include <vector>

#include "io/image_codecs.h"

namespace trl::tools::codecs {
namespace {

std::mutex netpbmMutex;
std::string netpbmMessage;  // guarded by netpbmMutex

void onNetpbmError(const char* message) {
  netpbmMessage = message ? message : "unknown error";
}
void onNetpbmInfo(const char*) {}

struct NetpbmRead {
  struct pam pam {};
  tuple* row = nullptr;
  std::jmp_buf jump;
  std::jmp_buf* previousJump = nullptr;
  CTensor<float> image;
  std::vector<unsigned> samples;

  ~NetpbmRead() {
    if (row) pnm_freepamrow(row);
  }
};

bool isRaw(int format) {
  return format == RPBM_FORMAT || format == RPGM_FORMAT || format == RPPM_FORMAT;
}

// The least number of bytes the raster of the header's size needs: a bit
// per pixel in raw PBM, the sample bytes in the other raw formats, a
// character per sample in the plain ones.
long long leastRasterBytes(const struct pam& pam) {
  const long long w = pam.width, h = pam.height;
  if (pam.format == RPBM_FORMAT) return (w + 7) / 8 * h;
  const long long samples = w * h * pam.depth;
  return isRaw(pam.format) ? samples * pam.bytes_per_sample : samples;
}

// False after a libnetpbm error, whose text is then in netpbmMessage.
bool decodeNetpbm(NetpbmRead& d, std::FILE* file, const std::string& fileName) {
  pm_setjmpbufsave(&d.jump, &d.previousJump);
  if (setjmp(d.jump)) {
    pm_setjmpbuf(d.previousJump);
    return false;
  }
  // The size of the fields this code knows, as PAM_STRUCT_SIZE(tuple_type) gives it, but
  // through offsetof: the macro reaches the member through a null pointer.
  pnm_readpaminit(file, &d.pam, offsetof(struct pam, tuple_type) + sizeof d.pam.tuple_type);
  pm_setjmpbuf(d.previousJump);

  checkExtents(fileName, d.pam.width, d.pam.height);
  struct stat info;
  const long offset = std::ftell(file);
  if (offset >= 0 && ::fstat(::fileno(file), &info) == 0 && S_ISREG(info.st_mode) &&
      info.st_size - offset < leastRasterBytes(d.pam))
    fail(fileName, "file is too short for its " + std::to_string(d.pam.width) + "x" +
                       std::to_string(d.pam.height) + " image");

  d.image.resize(d.pam.width, d.pam.height, 3);
  d.samples.resize(static_cast<std::size_t>(d.pam.width) * d.pam.depth);
  pm_setjmpbufsave(&d.jump, &d.previousJump);
  if (setjmp(d.jump)) {
    pm_setjmpbuf(d.previousJump);
    return false;
  }
  d.row = pnm_allocpamrow(&d.pam);
  for (int y = 0; y < d.pam.height; ++y) {
    pnm_readpamrow(&d.pam, d.row);
    for (int x = 0; x < d.pam.width; ++x)
      for (unsigned c = 0; c < d.pam.depth; ++c)
        d.samples[static_cast<std::size_t>(x) * d.pam.depth + c] = d.row[x][c];
    storeRow(d.image, y, d.samples.data(), static_cast<int>(d.pam.depth),
             static_cast<double>(d.pam.maxval));
  }
  pm_setjmpbuf(d.previousJump);
  return true;
}

}  // namespace

CTensor<float> readNetpbm(std::FILE* file, const std::string& fileName) {
  std::lock_guard lock(netpbmMutex);
  static std::once_flag once;
  std::call_once(once, [] {
    pm_init("trell", 0);
    pm_setusererrormsgfn(onNetpbmError);
    pm_setusermessagefn(onNetpbmInfo);
  });
  NetpbmRead d;
  netpbmMessage.clear();
  if (!decodeNetpbm(d, file, fileName)) fail(fileName, "broken Netpbm file: " + netpbmMessage);
  return std::move(d.image);
}

}  // namespace trl::tools::codecs
