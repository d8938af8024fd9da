// A synthetic large-motion scene of a given size, object count and seed, for the tests.
#pragma once

#include <cstdint>

#include "scene/scene.h"

inline trl::tools::Scene sceneOf(int width, int height, int objects, std::uint64_t seed) {
  trl::tools::SceneOptions o;
  o.width = width;
  o.height = height;
  o.objectCount = objects;
  o.seed = seed;
  return trl::tools::makeScene(o);
}
