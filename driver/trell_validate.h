// The input rules of the flow entry points (trell, runFlowGPU, runFlow), checked in one place
// before any work: image extents, channels and values, the method's parameters, and the memory
// the computation needs. A violated rule is a std::invalid_argument, missing memory a
// trl::InsufficientMemory; both messages start with the entry's name.
#pragma once

#include <new>
#include <string>
#include <utility>

#include "containers/CTensor.h"

namespace trl {

// Images smaller than this on a side have no point of the matching grid.
inline constexpr int kMinimumImageSide = 25;
// The largest images the stages can index: a plane stack of fifteen descriptor planes of the
// image's pitch stays within int offsets.
inline constexpr int kMaximumImageSide = 65535;
inline constexpr long long kMaximumImagePixels = 1LL << 26;
// More pyramid levels than this (an eta very close to 1) would keep the solver busy for hours
// on levels that barely differ; eta 0.99 stays below it at the largest accepted size.
inline constexpr int kMaximumPyramidLevels = 1000;

// Throws unless the images have equal extents, three channels, both sides in
// [kMinimumImageSide, kMaximumImageSide], at most kMaximumImagePixels pixels, and only finite
// values.
void validateImages(const char* who, const CTensor<float>& image1, const CTensor<float>& image2);

// Throws unless sigma, alpha, beta and gamma are finite and >= 0, eta lies strictly between 0
// and 1 and gives at most kMaximumPyramidLevels levels for a width x height image, and both
// iteration counts are >= 0.
void validateParameters(const char* who, int width, int height, float sigma, float alpha,
                        float beta, float gamma, float eta, int outerIterations,
                        int innerIterations);

// Peak bytes of one flow computation on width x height images, with a margin of a fifth: the
// peak resident set of a trell call (bench/memory_bench) grows by 334 bytes a pixel at
// 1920x1080 and 319 at 4100x4100, above a fixed part (the thread pool's scratch, the program).
inline constexpr long long kFlowBytesPerPixel = 400;
inline constexpr long long kFlowFixedBytes = 256LL << 20;
long long flowMemoryNeeded(int width, int height);

// Bytes this process can still get: the tightest of the kernel's MemAvailable, the room left
// under the memory limits (v2) of the process's own cgroup and those above it, and the room
// under RLIMIT_AS and RLIMIT_DATA; -1 where none can be read.
long long availableMemory();

// The machine lacks the memory a flow computation needs. A std::bad_alloc, so that callers
// that handle failed allocations handle it too, with a message that says how much is missing.
class InsufficientMemory : public std::bad_alloc {
 public:
  explicit InsufficientMemory(std::string message) : mMessage(std::move(message)) {}
  const char* what() const noexcept override { return mMessage.c_str(); }

 private:
  std::string mMessage;
};

// Throws InsufficientMemory where `available` (>= 0) is less than flowMemoryNeeded plus
// `extraBytes` (what an optional stage adds, such as the refinement); a negative `available`
// (unknown) passes. Without this the kernel would end the process at some point of the
// computation, since Linux hands out memory it does not have.
void checkMemory(const char* who, int width, int height, long long available,
                 long long extraBytes = 0);

// validateImages, then validateParameters, then checkMemory with availableMemory() and
// `extraBytes`.
void validateFlowInput(const char* who, const CTensor<float>& image1, const CTensor<float>& image2,
                       float sigma, float alpha, float beta, float gamma, float eta,
                       int outerIterations, int innerIterations, long long extraBytes = 0);

}  // namespace trl
