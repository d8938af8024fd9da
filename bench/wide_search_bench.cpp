// The wide descriptor search against the method's window: wide_search_bench [WIDTHxHEIGHT]
// [--radii R,R,...] [--repeats N] (default 640x480, radii 80,320, 3 repeats). On a scene whose
// two objects move 120 to 250 pixels, for one thread and for every core, and for each radius:
// the time of the matching stage alone (both descriptor fields, confidence, both passes, the
// check), the time of the whole trell call (both directions), the first call's peak resident
// memory (VmHWM), and the forward endpoint errors on the objects and on the background. Each
// configuration runs in a fresh process (the allocator keeps memory between calls, so later
// peaks would depend on what ran before). Times are the fastest of the repeats; ratios are
// against the first radius, measured in the same run.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "device/parallel.h"
#include "driver/trell.h"
#include "gpu/OpticalFlowGPU_conventions.h"
#include "matching/HOGMatch_wide.h"
#include "scene/scene.h"
#include "view/silence.h"

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

long long statusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return std::atoll(line.c_str() + field.size() + 1) * 1024;
  return -1;
}

void resetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Device copies of both images and the three field planes, as runFlowGPU holds them.
struct DevicePair {
  float *img1 = nullptr, *img2 = nullptr, *u = nullptr, *v = nullptr, *w = nullptr;
  int pitch = 0, width, height;
  DevicePair(const trl::tools::Scene& s) : width(s.image1.xSize()), height(s.image1.ySize()) {
    using namespace trl::device;
    size_t pitchBytes = 0;
    const size_t rowBytes = size_t(width) * sizeof(float), rows = 3 * size_t(height);
    cudaMallocPitch(reinterpret_cast<void**>(&img1), &pitchBytes, rowBytes, rows);
    cudaMallocPitch(reinterpret_cast<void**>(&img2), &pitchBytes, rowBytes, rows);
    pitch = int(pitchBytes / sizeof(float));
    for (float** p : {&u, &v, &w}) cudaMalloc(reinterpret_cast<void**>(p), pitchBytes * height);
    cudaMemcpy2D(img1, pitchBytes, s.image1.data(), rowBytes, rowBytes, rows,
                 cudaMemcpyHostToDevice);
    cudaMemcpy2D(img2, pitchBytes, s.image2.data(), rowBytes, rowBytes, rows,
                 cudaMemcpyHostToDevice);
  }
  ~DevicePair() {
    for (float* p : {img1, img2, u, v, w}) trl::device::cudaFree(p);
  }
};

struct Errors {
  double objects = 0, background = 0;
};

// Mean forward endpoint error over the known pixels whose true motion is above 30 pixels
// (the objects) and over the others (the background).
Errors endpointErrors(const CTensor<float>& flow, const CTensor<float>& truth) {
  double sum[2] = {0, 0};
  long long count[2] = {0, 0};
  const int n = truth.planeSize();
  for (int i = 0; i < n; ++i) {
    const float tu = truth[i], tv = truth[i + n];
    if (trl::tools::isUnknownFlow(tu, tv)) continue;
    const int k = std::hypot(tu, tv) > 30 ? 0 : 1;
    sum[k] += std::hypot(double(flow[i]) - tu, double(flow[i + n]) - tv);
    ++count[k];
  }
  return {sum[0] / double(count[0]), sum[1] / double(count[1])};
}

struct Row {
  int radius;
  double match = 1e30, call = 1e30, peakMiB = 0;
  Errors errors;
};

}  // namespace

// One configuration in this process: prints "match call peakMiB objects background".
int measureOne(const trl::tools::Scene& scene, int radius, int threads, int repeats) {
  trl::device::setThreadCount(threads);
  const int width = scene.image1.xSize(), height = scene.image1.ySize();
  Row r;
  {
    const DevicePair d(scene);
    for (int k = 0; k < repeats; ++k) {
      const trl::tools::SilencedOutput quiet(true);
      const auto start = std::chrono::steady_clock::now();
      trl::matching::createAndMatchHOGWithin(d.img1, d.img2, d.u, d.v, d.w, height, width, d.pitch,
                                             3, radius);
      r.match = std::min(r.match, seconds(start));
    }
  }
  trl::FlowOptions o;
  o.searchRadius = radius;
  for (int k = 0; k < repeats; ++k) {
    CTensor<float> forward, backward;
    resetPeak();
    const auto start = std::chrono::steady_clock::now();
    {
      const trl::tools::SilencedOutput quiet(true);
      trell(scene.image1, scene.image2, forward, backward, o);
    }
    r.call = std::min(r.call, seconds(start));
    // The first call's peak: later calls start from the memory the allocator kept.
    if (k == 0) {
      r.peakMiB = double(statusBytes("VmHWM")) / kMiB;
      r.errors = endpointErrors(forward, scene.flow);
    }
  }
  std::printf("%.6f %.6f %.3f %.4f %.5f\n", r.match, r.call, r.peakMiB, r.errors.objects,
              r.errors.background);
  return 0;
}

int main(int argc, char** argv) {
  int width = 640, height = 480, repeats = 3;
  std::vector<int> radii = {80, 320};
  int oneRadius = 0, oneThreads = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    int w = 0, h = 0;
    if (arg == "--one" && i + 2 < argc) {
      oneRadius = std::atoi(argv[++i]);
      oneThreads = std::atoi(argv[++i]);
    } else if (arg == "--repeats" && i + 1 < argc) {
      repeats = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--radii" && i + 1 < argc) {
      radii.clear();
      for (const char* p = argv[++i]; *p;) {
        radii.push_back(std::atoi(p));
        while (*p && *p != ',') ++p;
        if (*p == ',') ++p;
      }
    } else if (std::sscanf(arg.c_str(), "%dx%d", &w, &h) == 2 && w > 0 && h > 0) {
      width = w;
      height = h;
    } else {
      std::fprintf(stderr,
                   "usage: wide_search_bench [WIDTHxHEIGHT] [--radii R,R,...] [--repeats N]\n");
      return 2;
    }
  }
  trl::tools::SceneOptions so;
  so.width = width;
  so.height = height;
  so.minMotion = 120;
  so.maxMotion = 250;
  const trl::tools::Scene scene = trl::tools::makeScene(so);
  if (oneRadius > 0) return measureOne(scene, oneRadius, oneThreads, repeats);
  const int cores = trl::device::threadCount();
  std::printf(
      "cores: %d, image %dx%d, objects moving 120 to 250 px, fastest of %d, each "
      "configuration in a fresh process\n",
      cores, width, height, repeats);
  for (int threads : {1, cores}) {
    std::vector<Row> rows;
    for (int radius : radii) {
      const std::string command = std::string(argv[0]) + " " + std::to_string(width) + "x" +
                                  std::to_string(height) + " --repeats " + std::to_string(repeats) +
                                  " --one " + std::to_string(radius) + " " +
                                  std::to_string(threads);
      std::FILE* child = popen(command.c_str(), "r");
      Row r;
      r.radius = radius;
      if (child == nullptr ||
          std::fscanf(child, "%lf %lf %lf %lf %lf", &r.match, &r.call, &r.peakMiB,
                      &r.errors.objects, &r.errors.background) != 5) {
        std::fprintf(stderr, "wide_search_bench: the run of %s failed\n", command.c_str());
        return 1;
      }
      pclose(child);
      rows.push_back(r);
    }
    std::printf("threads %d:\n", threads);
    std::printf(
        "  radius  matching s (ratio)  trell call s (ratio)  peak MiB (ratio)  "
        "EPE objects  EPE background\n");
    for (const Row& r : rows)
      std::printf("  %6d  %8.3f (%5.2fx)    %8.3f (%5.2fx)      %7.1f (%4.2fx)  %11.2f  %14.3f\n",
                  r.radius, r.match, r.match / rows[0].match, r.call, r.call / rows[0].call,
                  r.peakMiB, r.peakMiB / rows[0].peakMiB, r.errors.objects, r.errors.background);
    std::fflush(stdout);
  }
  return 0;
}
