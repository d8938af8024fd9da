// Peak memory of whole trell calls on the synthetic scene, and whether it grows with the number
// of calls: memory_bench [--calls N] [WIDTHxHEIGHT ...] (default: 20 calls at 640x480 and at
// 1920x1080). The peak resident set (VmHWM) is reset before every call through
// /proc/self/clear_refs, so each figure is the peak of that call alone.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "device/parallel.h"
#include "device/runtime.h"
#include "driver/trell.h"
#include "scene/scene.h"
#include "view/silence.h"

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// A field of /proc/self/status in bytes ("VmHWM:     1234 kB"); -1 where it cannot be read.
long long statusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return std::atoll(line.c_str() + field.size() + 1) * 1024;
  return -1;
}

// Starts a new peak at the current resident set; false where the kernel does not offer it.
bool resetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return bool(clear);
}

struct Call {
  long long before = 0, peak = 0, after = 0;  // resident bytes
  size_t liveAllocations = 0;                 // device allocations left after the call
};

Call measuredCall(const trl::tools::Scene& scene) {
  Call c;
  resetPeak();
  c.before = statusBytes("VmRSS");
  {
    CTensor<float> forward, backward;
    trl::tools::SilencedOutput quiet(true);
    trell(scene.image1, scene.image2, forward, backward);
  }
  c.peak = statusBytes("VmHWM");
  c.after = statusBytes("VmRSS");
  c.liveAllocations = trl::device::liveAllocationCount();
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 20;
  std::vector<std::pair<int, int>> sizes;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    int w = 0, h = 0;
    if (arg == "--calls" && i + 1 < argc) {
      calls = std::max(1, std::atoi(argv[++i]));
    } else if (std::sscanf(arg.c_str(), "%dx%d", &w, &h) == 2 && w > 0 && h > 0) {
      sizes.emplace_back(w, h);
    } else {
      std::fprintf(stderr, "usage: memory_bench [--calls N] [WIDTHxHEIGHT ...]\n");
      return 2;
    }
  }
  if (sizes.empty()) sizes = {{640, 480}, {1920, 1080}};

  std::printf("cores: %d\n", trl::device::threadCount());
  if (!resetPeak()) std::printf("(no /proc/self/clear_refs: peaks count from the start)\n");
  for (const auto& [width, height] : sizes) {
    trl::tools::SceneOptions options;
    options.width = width;
    options.height = height;
    const trl::tools::Scene scene = trl::tools::makeScene(options);
    std::vector<Call> runs;
    for (int k = 0; k < calls; ++k) runs.push_back(measuredCall(scene));

    const Call& first = runs.front();
    long long lowPeak = first.peak, highPeak = first.peak;
    size_t leftAllocations = 0;
    for (const Call& c : runs) {
      lowPeak = std::min(lowPeak, c.peak);
      highPeak = std::max(highPeak, c.peak);
      leftAllocations = std::max(leftAllocations, c.liveAllocations);
    }
    const double pixels = double(width) * height;
    std::printf(
        "image %dx%d: peak RSS of the first call %.1f MiB (%.1f MiB above the %.1f MiB before it, "
        "%.0f bytes per pixel)\n",
        width, height, first.peak / kMiB, (first.peak - first.before) / kMiB, first.before / kMiB,
        (first.peak - first.before) / pixels);
    std::printf(
        "image %dx%d: %d calls: peak RSS %.1f to %.1f MiB (last %.1f), RSS after a call %.1f MiB "
        "after the first, %.1f after the last; device allocations left after a call: %zu\n",
        width, height, calls, lowPeak / kMiB, highPeak / kMiB, runs.back().peak / kMiB,
        first.after / kMiB, runs.back().after / kMiB, leftAllocations);
    std::fflush(stdout);
  }
  return 0;
}
