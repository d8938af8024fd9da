// trell-call WIDTH HEIGHT [--refine]: one trell() call on the synthetic scene of that size (the
// demo's seed), as a plain C++ program that links the library would make it, with the
// refinement when asked; prints the call's wall time in seconds. The thread count comes from
// the environment, as for any caller.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "driver/trell.h"
#include "scene/scene.h"
#include "view/silence.h"

int main(int argc, char** argv) {
  const bool refine = argc == 4 && std::strcmp(argv[3], "--refine") == 0;
  if (argc != 3 && !refine) {
    std::fprintf(stderr, "usage: trell-call WIDTH HEIGHT [--refine]\n");
    return 2;
  }
  try {
    trl::tools::SceneOptions options;
    options.width = std::atoi(argv[1]);
    options.height = std::atoi(argv[2]);
    const trl::tools::Scene scene = trl::tools::makeScene(options);
    CTensor<float> forward, backward;
    const auto start = std::chrono::steady_clock::now();
    {
      const trl::tools::SilencedOutput quiet(true);
      trl::FlowOptions flowOptions;
      flowOptions.refine = refine;
      trell(scene.image1, scene.image2, forward, backward, flowOptions);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.3f\n", seconds);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "trell-call: %s\n", e.what());
    return 1;
  }
}
