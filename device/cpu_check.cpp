// The load-time and first-call check of the CPU against the compiled instruction set. The
// checking functions are compiled for the baseline x86-64, so the check itself runs anywhere.
#include "device/cpu_check.h"

#include <cstdio>
#include <stdexcept>

namespace trl::device {
namespace {

constexpr const char* kMessage =
    "trell: this library was built for x86-64-v3 (AVX2, FMA, BMI2), which this CPU lacks; "
    "configure the build with -DTRELL_ARCH=native on this machine";

#if defined(__x86_64__) && defined(__AVX2__) && defined(__FMA__)
__attribute__((target("arch=x86-64"))) bool cpuLacksBuildFeatures() {
  __builtin_cpu_init();
  return !__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma") ||
         !__builtin_cpu_supports("bmi2");
}

__attribute__((target("arch=x86-64"), constructor(101))) void warnAtLoad() {
  if (cpuLacksBuildFeatures()) std::fprintf(stderr, "%s\n", kMessage);
}
#else
bool cpuLacksBuildFeatures() {
  return false;
}
#endif

}  // namespace

void requireBuildCpu() {
  if (cpuLacksBuildFeatures()) throw std::runtime_error(kMessage);
}

}  // namespace trl::device
