// The entry points' input rules, checked before any work.
#include "driver/trell_validate.h"

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "gpu/OpticalFlowGPU_coarsetofine.h"

namespace trl {
namespace {

std::string extentOf(const CTensor<float>& t) {
  return std::to_string(t.xSize()) + "x" + std::to_string(t.ySize()) + "x" +
         std::to_string(t.zSize());
}

// Shortest text that reads back as the same float ("0.95", "-1", "nan", "inf").
std::string numberText(float value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", double(value));
  for (int digits = 1; digits < 9; ++digits) {
    char shorter[32];
    std::snprintf(shorter, sizeof shorter, "%.*g", digits, double(value));
    if (std::strtof(shorter, nullptr) == value) return shorter;
  }
  return text;
}

[[noreturn]] void reject(const char* who, const std::string& what) {
  throw std::invalid_argument(std::string(who) + ": " + what);
}

// NaN or infinite values anywhere would spread through every filter and solve into a flow of
// garbage; they are counted and the first one is named.
void checkValues(const char* who, const char* name, const CTensor<float>& image) {
  const int width = image.xSize(), height = image.ySize(), channels = image.zSize();
  long long nan = 0, infinite = 0;
  int firstX = 0, firstY = 0, firstZ = 0;
  const float* p = image.data();
  for (int z = 0; z < channels; ++z)
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x, ++p) {
        if (std::isfinite(*p)) continue;
        if (nan + infinite == 0) firstX = x, firstY = y, firstZ = z;
        if (std::isnan(*p))
          ++nan;
        else
          ++infinite;
      }
  if (nan + infinite > 0)
    reject(who, std::string(name) + " holds NaN or infinite values (" + std::to_string(nan) +
                    " NaN, " + std::to_string(infinite) + " infinite; the first at x " +
                    std::to_string(firstX) + ", y " + std::to_string(firstY) + ", channel " +
                    std::to_string(firstZ) + ")");
}

void checkWeight(const char* who, const char* name, float value) {
  if (!(std::isfinite(value) && value >= 0.0f))
    reject(who, std::string(name) + " must be a finite number >= 0, not " + numberText(value));
}

void checkCount(const char* who, const char* name, int value) {
  if (value < 0) reject(who, std::string(name) + " must be >= 0, not " + std::to_string(value));
}

// The first number after `key` in a file of "key value" lines, times `unit`; -1 if absent.
long long fieldOf(const char* path, const std::string& key, long long unit) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + key.size()) * unit;
  return -1;
}

// The whole content of a one-number file such as memory.max; -1 for "max" or no file.
long long numberIn(const char* path) {
  std::ifstream in(path);
  std::string text;
  if (!(in >> text) || text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  return std::atoll(text.c_str());
}

std::string gibibytes(long long bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f GiB", double(bytes) / double(1LL << 30));
  return text;
}

}  // namespace

long long flowMemoryNeeded(int width, int height) {
  return kFlowBytesPerPixel * width * height + kFlowFixedBytes;
}

namespace {

// The lower of two amounts where -1 means unknown.
long long tighter(long long a, long long b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return std::min(a, b);
}

// The room left under the memory limit of a cgroup (v2) folder; -1 without a limit.
long long cgroupRoom(const std::string& folder) {
  const long long limit = numberIn((folder + "/memory.max").c_str());
  const long long used = numberIn((folder + "/memory.current").c_str());
  if (limit < 0 || used < 0) return -1;
  return limit > used ? limit - used : 0;
}

// The room under this process's own cgroup and each cgroup above it (any of them may hold the
// limit), from its path in /proc/self/cgroup, else under the mount's root.
long long ownCgroupRoom() {
  std::ifstream self("/proc/self/cgroup");
  std::string line, path;
  while (std::getline(self, line))
    if (line.rfind("0::", 0) == 0) path = line.substr(3);
  long long room = cgroupRoom("/sys/fs/cgroup");
  for (std::string folder = path; !folder.empty() && folder != "/";
       folder = folder.substr(0, folder.rfind('/')))
    room = tighter(room, cgroupRoom("/sys/fs/cgroup" + folder));
  return room;
}

// The room under a resource limit (RLIMIT_AS against the address space in use, RLIMIT_DATA
// against the data segments); -1 without a limit.
long long rlimitRoom(int resource, const std::string& usedKey) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
  const long long used = fieldOf("/proc/self/status", usedKey, 1024);
  const long long cap = static_cast<long long>(limit.rlim_cur);
  if (used < 0) return cap;
  return cap > used ? cap - used : 0;
}

}  // namespace

long long availableMemory() {
  long long available = fieldOf("/proc/meminfo", "MemAvailable:", 1024);
  available = tighter(available, ownCgroupRoom());
  available = tighter(available, rlimitRoom(RLIMIT_AS, "VmSize:"));
  available = tighter(available, rlimitRoom(RLIMIT_DATA, "VmData:"));
  return available;
}

void checkMemory(const char* who, int width, int height, long long available,
                 long long extraBytes) {
  const long long needed = flowMemoryNeeded(width, height) + extraBytes;
  if (available >= 0 && needed > available)
    throw InsufficientMemory(std::string(who) + ": images of " + std::to_string(width) + "x" +
                             std::to_string(height) + " need about " + gibibytes(needed) +
                             " of memory, " + gibibytes(available) + " are available");
}

void validateImages(const char* who, const CTensor<float>& image1, const CTensor<float>& image2) {
  // Different extents: the second image would be read with the first one's.
  if (image1.xSize() != image2.xSize() || image1.ySize() != image2.ySize() ||
      image1.zSize() != image2.zSize())
    reject(who, "the images differ in extent: " + extentOf(image1) + " and " + extentOf(image2));
  // The solver's level images hold three planes, the matcher's colour test reads three.
  if (image1.zSize() != 3)
    reject(who, "the images need three colour channels, not " + std::to_string(image1.zSize()));
  const int width = image1.xSize(), height = image1.ySize();
  const std::string extent = std::to_string(width) + "x" + std::to_string(height);
  if (width < kMinimumImageSide || height < kMinimumImageSide)
    reject(who, "images of " + extent +
                    " are too small for the matching grid: both sides need at least " +
                    std::to_string(kMinimumImageSide) + " pixels");
  if (width > kMaximumImageSide || height > kMaximumImageSide ||
      static_cast<long long>(width) * height > kMaximumImagePixels)
    reject(who, "images of " + extent + " are too large: at most " +
                    std::to_string(kMaximumImageSide) + " pixels per side and " +
                    std::to_string(kMaximumImagePixels) + " pixels");
  checkValues(who, "image1", image1);
  checkValues(who, "image2", image2);
}

void validateParameters(const char* who, int width, int height, float sigma, float alpha,
                        float beta, float gamma, float eta, int outerIterations,
                        int innerIterations) {
  checkWeight(who, "sigma", sigma);
  checkWeight(who, "alpha", alpha);
  checkWeight(who, "beta", beta);
  checkWeight(who, "gamma", gamma);
  if (!(eta > 0.0f && eta < 1.0f))
    reject(who, "eta must lie strictly between 0 and 1, not " + numberText(eta));
  const int levels = gpu::pyramidScaleCount(height, width, eta);
  if (levels > kMaximumPyramidLevels)
    reject(who, "eta " + numberText(eta) + " would need " + std::to_string(levels) +
                    " pyramid levels for images of " + std::to_string(width) + "x" +
                    std::to_string(height) + ", at most " + std::to_string(kMaximumPyramidLevels) +
                    " are allowed (a smaller eta needs fewer)");
  checkCount(who, "outerIterations", outerIterations);
  checkCount(who, "innerIterations", innerIterations);
}

void validateFlowInput(const char* who, const CTensor<float>& image1, const CTensor<float>& image2,
                       float sigma, float alpha, float beta, float gamma, float eta,
                       int outerIterations, int innerIterations, long long extraBytes) {
  validateImages(who, image1, image2);
  validateParameters(who, image1.xSize(), image1.ySize(), sigma, alpha, beta, gamma, eta,
                     outerIterations, innerIterations);
  checkMemory(who, image1.xSize(), image1.ySize(), availableMemory(), extraBytes);
}

}  // namespace trl
