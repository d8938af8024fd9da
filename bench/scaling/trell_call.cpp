// trell-call WIDTH HEIGHT: one trell() call on the synthetic scene of that size (the demo's
// seed), as a plain C++ program that links the library would make it; prints the call's wall
// time in seconds. The thread count comes from the environment, as for any caller.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "driver/trell.h"
#include "tools/scene.h"
#include "tools/silence.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: trell-call WIDTH HEIGHT\n");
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
      trell(scene.image1, scene.image2, forward, backward);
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
