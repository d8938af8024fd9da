// Geodesic distances over a cost map: the nearest seed of every pixel (a multi-source Dijkstra
// on the 8-connected pixel grid), the graph of seeds whose regions touch, and each seed's k
// nearest seeds along that graph (the geodesic distance between two seeds approximated through
// the boundaries of their regions).
#pragma once

#include <vector>

namespace trl::interpolate {

// Per pixel: the index of its nearest seed (-1 when no seed is reachable) and the distance.
struct NearestSeeds {
  std::vector<int> label;
  std::vector<float> distance;
};

// `cost` is width x height, every value >= 1: a step between 4-neighbours costs the mean of
// their costs, a diagonal step sqrt(2) times that. seedPixel[s] = y * width + x of seed s, or -1
// for a seed left out. Ties go to the smaller distance, then the smaller pixel index, so the
// result is deterministic. Sequential.
NearestSeeds nearestSeeds(const std::vector<float>& cost, int width, int height,
                          const std::vector<int>& seedPixel);

// Seeds whose regions touch, in compressed rows: seed s's neighbours are
// neighbour[offset[s]] .. neighbour[offset[s + 1] - 1], each with the shortest path between
// the two seeds that crosses the boundary there.
struct SeedGraph {
  std::vector<int> offset;
  std::vector<int> neighbour;
  std::vector<float> weight;
};
SeedGraph seedGraph(const NearestSeeds& nearest, const std::vector<float>& cost, int width,
                    int height, int seeds);

// Each seed's up to k nearest seeds along the graph, itself first (distance 0), in the order of
// distance, ties by seed index: slots s * k .. s * k + count[s] - 1.
struct SeedNeighbours {
  int k = 0;
  std::vector<int> count;
  std::vector<int> index;
  std::vector<float> distance;
};
SeedNeighbours nearestSeedsOfSeeds(const SeedGraph& graph, int k);

}  // namespace trl::interpolate
