// loadImage's dispatch by file signature, the size limits, PNG writing and the
// temporary-file-and-rename write (its temporary files also serve the video writer).
#include "io/image_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include "io/image_codecs.h"

namespace trl::tools {
namespace codecs {

// Does not return, so the code after a failed check can rely on what was checked.
void fail(const std::string& fileName, const std::string& what) {
  throw FileError(fileName + ": " + what);
}

void checkExtents(const std::string& fileName, long long width, long long height) {
  if (width < 1 || height < 1)
    fail(fileName,
         "image has no pixels (" + std::to_string(width) + "x" + std::to_string(height) + ")");
  // The sides are tested first, which keeps huge values from a broken header out of the
  // multiplication.
  if (width > kMaxImageSide || height > kMaxImageSide || width * height > kMaxImagePixels)
    fail(fileName, "image of " + std::to_string(width) + "x" + std::to_string(height) +
                       " pixels is too large (at most " + std::to_string(kMaxImagePixels) +
                       " pixels, " + std::to_string(kMaxImageSide) + " per side)");
}

}  // namespace codecs

namespace {

using FileHandle = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// Takes the error as a value, so that a caller can save errno before clean-up calls change it.
std::string systemError(int error) {
  return std::strerror(error);
}

// The process's file-creation mask, read once (umask can only be read by
// setting it).
mode_t creationMask() {
  // Reading the mask means changing it for a moment for the whole process, so two threads doing so
  // at once could take the other's 022 for the real mask. A mask changed after the first call is
  // not noticed.
  static std::once_flag once;
  static mode_t mask = 0;
  std::call_once(once, [] {
    mask = ::umask(022);
    ::umask(mask);
  });
  return mask;
}

enum class ImageKind { kPng, kJpeg, kNetpbm, kPam, kUnknown };

// n is the number of bytes really read. Each test looks at n first, because loadImage leaves the
// rest of head unset for a short file.
ImageKind detectKind(const unsigned char* head, std::size_t n) {
  static const unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (n >= 8 && std::memcmp(head, kPngSignature, 8) == 0) return ImageKind::kPng;
  if (n >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return ImageKind::kJpeg;
  if (n >= 2 && head[0] == 'P' && head[1] >= '1' && head[1] <= '6') return ImageKind::kNetpbm;
  if (n >= 2 && head[0] == 'P' && head[1] == '7') return ImageKind::kPam;
  return ImageKind::kUnknown;
}

}  // namespace

CTensor<float> loadImage(const std::string& fileName) {
  // The handle closes the file on every way out, including the exceptions below.
  FileHandle file(std::fopen(fileName.c_str(), "rb"), &std::fclose);
  if (!file) codecs::fail(fileName, "cannot open: " + systemError(errno));
  struct stat info;
  // On Linux a folder can be opened for reading and fails only at the first read, so it is caught
  // here with a clearer message. If fstat itself fails, the read decides.
  if (::fstat(::fileno(file.get()), &info) == 0 && S_ISDIR(info.st_mode))
    codecs::fail(fileName, "is a folder, not an image");

  unsigned char head[8];
  const std::size_t n = std::fread(head, 1, sizeof head, file.get());
  // A short count alone is no error, as a file may have fewer than 8 bytes; ferror tells the two
  // apart.
  if (std::ferror(file.get())) codecs::fail(fileName, "cannot read: " + systemError(errno));
  if (n == 0) codecs::fail(fileName, "file is empty");
  const ImageKind kind = detectKind(head, n);
  if (kind == ImageKind::kUnknown)
    codecs::fail(fileName, "not a PNG, JPEG or Netpbm (PBM, PGM, PPM) image");
  // libnetpbm loses memory on every broken PAM header, and PAM is rare.
  if (kind == ImageKind::kPam)
    codecs::fail(fileName, "PAM images are not supported (PNG, JPEG, PBM, PGM and PPM are)");
  // The decoders expect the file at its start, signature included. Input that cannot seek, such as
  // a pipe, ends here.
  if (std::fseek(file.get(), 0, SEEK_SET) != 0)
    codecs::fail(fileName, "cannot read: " + systemError(errno));

  switch (kind) {
    case ImageKind::kPng:
      return codecs::readPng(file.get(), fileName);
    case ImageKind::kJpeg:
      return codecs::readJpeg(file.get(), fileName);
    // Only kNetpbm gets this far; kUnknown and kPam have thrown above.
    default:
      return codecs::readNetpbm(file.get(), fileName);
  }
}

// Rounds to the nearest whole value in 0..255, halves upwards: 127.4 gives 127 and 127.5 gives
// 128.
float pngSample(float v) {
  // Written as a negation so that NaN, for which every comparison is false, also becomes 0.
  if (!(v >= 0.5f)) return 0.0f;
  // Large values and infinity leave here, before the conversion to int, which is undefined for
  // what int cannot hold.
  if (v >= 254.5f) return 255.0f;
  return static_cast<float>(static_cast<int>(v + 0.5f));
}

void writePng(const CTensor<float>& image, const std::string& fileName, StagedFiles* staged) {
  if (image.zSize() != 3 || image.xSize() < 1 || image.ySize() < 1)
    throw std::invalid_argument(
        "writePng needs a non-empty three-channel image, not " + std::to_string(image.xSize()) +
        "x" + std::to_string(image.ySize()) + "x" + std::to_string(image.zSize()));
  // Writes to the temporary name, but the errors name fileName, the file the user asked for.
  const auto write = [&](const std::string& tempName) {
    FileHandle file(std::fopen(tempName.c_str(), "wb"), &std::fclose);
    if (!file) codecs::fail(fileName, "cannot write: " + systemError(errno));
    codecs::writePngFile(image, file.get(), fileName);
    // stdio buffers its output, so a full disk may show only when the buffer is flushed or the
    // file closed; both results are checked before the file can take its final name.
    if (std::fflush(file.get()) != 0 || std::ferror(file.get()))
      codecs::fail(fileName, "cannot write: " + systemError(errno));
    // release gives up ownership first, so the handle does not close the file a second time.
    if (std::fclose(file.release()) != 0)
      codecs::fail(fileName, "cannot write: " + systemError(errno));
  };
  // Both ways run write before they return, so its captures by reference stay valid.
  if (staged)
    staged->add(fileName, write);
  else
    writeAtomically(fileName, write);
}

namespace {

namespace fs = std::filesystem;

// A bare name such as "flow.png" has no parent path and stands for the current folder.
fs::path folderOf(const fs::path& target) {
  return target.has_parent_path() ? target.parent_path() : fs::path(".");
}

// The checks that need no file created: a file name, in an existing folder,
// not itself a folder.
void checkTarget(const std::string& fileName) {
  const fs::path target(fileName);
  // Catches an empty name and one that ends in a separator, such as "out/".
  if (target.filename().empty()) codecs::fail(fileName, "not a file name");
  const fs::path folder = folderOf(target);
  std::error_code error;
  const fs::file_status status = fs::status(folder, error);
  if (!fs::exists(status)) codecs::fail(fileName, "folder " + folder.string() + " does not exist");
  if (!fs::is_directory(status)) codecs::fail(fileName, folder.string() + " is not a folder");
  if (fs::is_directory(fs::status(target, error)))
    codecs::fail(fileName, "is a folder, not a file");
}

// The name a file or folder is reached by, existing or not, links followed, without a
// trailing separator.
fs::path resolvedName(const std::string& name) {
  std::error_code error;
  // weakly_canonical resolves the part that exists and keeps the rest, so outputs not yet written
  // can be compared too.
  fs::path path = fs::weakly_canonical(fs::absolute(name, error), error).lexically_normal();
  // "out/" has an empty last part after normalising; dropping it makes it equal to "out".
  if (!path.has_filename() && path.has_parent_path()) path = path.parent_path();
  return path;
}

}  // namespace

namespace codecs {

// The file lies in the target's own folder because rename works only within one file system. The
// caller owns the file and has to rename or unlink it.
std::string createTemporaryBeside(const std::string& fileName, const std::string& tempExtension) {
  checkTarget(fileName);
  const fs::path target(fileName);
  const fs::path folder = folderOf(target);
  const std::string extension = tempExtension.empty() ? target.extension().string() : tempExtension;
  std::string hidden = ".";
  // "out/flow.png" gives "out/.flow.tmp-XXXXXX.png".
  hidden += target.stem().string();
  hidden += ".tmp-XXXXXX";
  hidden += extension;
  std::string tempName = (folder / hidden).string();
  // Replaces the six X in tempName in place and creates the file, so no other process can take the
  // name in between. The suffix length tells it where the X end.
  const int fd = ::mkstemps(tempName.data(), static_cast<int>(extension.size()));
  if (fd < 0)
    fail(fileName, "folder " + folder.string() + " is not writable (" + systemError(errno) + ")");
  // mkstemps creates the file for the owner only.
  const int modeResult = ::fchmod(fd, 0666 & ~creationMask());
  // Saved at once, as close and unlink may overwrite errno.
  const int modeError = errno;
  ::close(fd);
  if (modeResult != 0) {
    ::unlink(tempName.c_str());
    fail(fileName, "cannot write: " + systemError(modeError));
  }
  return tempName;
}

}  // namespace codecs

// Creates the last folder of the path only; a missing parent is an error.
void makeOutputFolder(const std::string& folder) {
  std::error_code error;
  const fs::file_status status = fs::status(folder, error);
  if (fs::is_directory(status)) return;
  if (fs::exists(status)) throw FileError(folder + ": exists and is not a folder");
  if (::mkdir(folder.c_str(), 0777) != 0)
    throw FileError(folder + ": cannot create the folder: " + std::strerror(errno));
}

// Takes the first step of a real write and undoes it, so an existing fileName is not touched.
void checkOutputFile(const std::string& fileName) {
  // Permission bits do not tell (root writes anywhere they allow, a read-only
  // file system refuses what they allow): try it.
  ::unlink(codecs::createTemporaryBeside(fileName).c_str());
}

bool samePlace(const std::string& a, const std::string& b) {
  std::error_code error;
  // equivalent also recognises hard links but needs existing files; for names not yet written the
  // resolved names decide.
  return fs::equivalent(a, b, error) || resolvedName(a) == resolvedName(b);
}

// Meant to run before the work starts: it throws at the first clash or unwritable place and leaves
// no file behind.
void checkOutputs(const std::vector<std::string>& outputs, const std::vector<std::string>& inputs,
                  const std::string& inputKind) {
  std::vector<fs::path> resolvedInputs;
  for (const std::string& input : inputs) resolvedInputs.push_back(resolvedName(input));
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const fs::path output = resolvedName(outputs[i]);
    std::error_code error;
    for (std::size_t k = 0; k < inputs.size(); ++k)
      if (output == resolvedInputs[k] || fs::equivalent(outputs[i], inputs[k], error))
        throw FileError(outputs[i] + ": output would overwrite the input " + inputKind);
    // Comparing with the earlier outputs alone covers each pair once.
    for (std::size_t j = 0; j < i; ++j)
      if (samePlace(outputs[i], outputs[j]))
        throw FileError(outputs[i] + ": two outputs would be written to this one file");
    checkOutputFile(outputs[i]);
  }
}

// Removes what was added but not committed, for instance when an exception ends the work in
// between. After commit the list is empty.
StagedFiles::~StagedFiles() {
  for (const Staged& s : mStaged) ::unlink(s.tempName.c_str());
}

void StagedFiles::add(const std::string& fileName,
                      const std::function<void(const std::string& tempName)>& write,
                      const std::string& tempExtension) {
  const std::string tempName = codecs::createTemporaryBeside(fileName, tempExtension);
  try {
    write(tempName);
  } catch (...) {
    ::unlink(tempName.c_str());
    // The temporary is not in mStaged yet, so the destructor would not remove it; the error goes
    // on to the caller unchanged.
    throw;
  }
  mStaged.push_back({tempName, fileName});
}

void StagedFiles::commit() {
  std::vector<Staged> staged;
  // Empties the member first, so the destructor has nothing left to unlink and a second commit
  // does nothing.
  staged.swap(mStaged);
  for (std::size_t i = 0; i < staged.size(); ++i) {
    // rename replaces an existing file in one step, so a reader sees the old file or the new one,
    // never a part.
    if (std::rename(staged[i].tempName.c_str(), staged[i].fileName.c_str()) != 0) {
      const int renameError = errno;
      // Starts at the failed file, as the earlier temporaries have already become outputs. If the
      // second of three fails, the first stays replaced and the other two targets keep their old
      // content.
      for (std::size_t j = i; j < staged.size(); ++j) ::unlink(staged[j].tempName.c_str());
      codecs::fail(staged[i].fileName, "cannot write: " + systemError(renameError));
    }
  }
}

// A staged write of a single file: if write throws or the rename fails, the temporary is removed
// and fileName is as before.
void writeAtomically(const std::string& fileName,
                     const std::function<void(const std::string& tempName)>& write,
                     const std::string& tempExtension) {
  StagedFiles staged;
  staged.add(fileName, write, tempExtension);
  staged.commit();
}

}  // namespace trl::tools
