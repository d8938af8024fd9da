// Dijkstra over pixels and over seeds, both with a binary heap whose order is (distance, index)
// so that equal distances are settled in one fixed order.
#include "interpolate/interpolate_geodesic.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <queue>
#include <tuple>

#include "device/parallel.h"

namespace trl::interpolate {
namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr float kDiagonal = 1.41421356f;

struct Entry {
  float distance;
  int index;
  bool operator>(const Entry& o) const {
    return distance > o.distance || (distance == o.distance && index > o.index);
  }
};
using MinHeap = std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>>;

// The eight neighbours as (dx, dy, length).
struct Step {
  int dx, dy;
  float length;
};
constexpr Step kSteps[8] = {{1, 0, 1.0f},       {-1, 0, 1.0f},      {0, 1, 1.0f},
                            {0, -1, 1.0f},      {1, 1, kDiagonal},  {-1, 1, kDiagonal},
                            {1, -1, kDiagonal}, {-1, -1, kDiagonal}};

inline float stepCost(const std::vector<float>& cost, int p, int q, float length) {
  return length * 0.5f * (cost[p] + cost[q]);
}

}  // namespace

NearestSeeds nearestSeeds(const std::vector<float>& cost, int width, int height,
                          const std::vector<int>& seedPixel) {
  const int n = width * height;
  NearestSeeds r{std::vector<int>(n, -1), std::vector<float>(n, kInfinity)};
  std::vector<unsigned char> settled(n, 0);
  MinHeap heap;
  // A pixel claimed by several seeds belongs to the first of them.
  for (int s = 0; s < int(seedPixel.size()); ++s) {
    const int p = seedPixel[s];
    if (p < 0 || r.label[p] >= 0) continue;
    r.label[p] = s;
    r.distance[p] = 0.0f;
    heap.push({0.0f, p});
  }
  while (!heap.empty()) {
    const Entry e = heap.top();
    heap.pop();
    if (settled[e.index]) continue;
    settled[e.index] = 1;
    const int x = e.index % width, y = e.index / width;
    for (const Step& s : kSteps) {
      const int qx = x + s.dx, qy = y + s.dy;
      if (qx < 0 || qx >= width || qy < 0 || qy >= height) continue;
      const int q = qy * width + qx;
      if (settled[q]) continue;
      const float d = e.distance + stepCost(cost, e.index, q, s.length);
      // Equal distances: the seed of smaller index wins, whichever pixel reached q first.
      if (d < r.distance[q] || (d == r.distance[q] && r.label[e.index] < r.label[q])) {
        r.distance[q] = d;
        r.label[q] = r.label[e.index];
        heap.push({d, q});
      }
    }
  }
  return r;
}

SeedGraph seedGraph(const NearestSeeds& nearest, const std::vector<float>& cost, int width,
                    int height, int seeds) {
  // Every pair of touching pixels of two regions gives a path seed a -> p -> q -> seed b; the
  // shortest over the boundary is the edge's weight. Right, down and both lower diagonals
  // cover each pixel pair once.
  std::vector<std::tuple<int, int, float>> edges;
  constexpr Step kForward[4] = {{1, 0, 1.0f}, {0, 1, 1.0f}, {1, 1, kDiagonal}, {-1, 1, kDiagonal}};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const int p = y * width + x, a = nearest.label[p];
      if (a < 0) continue;
      for (const Step& s : kForward) {
        const int qx = x + s.dx, qy = y + s.dy;
        if (qx < 0 || qx >= width || qy >= height) continue;
        const int q = qy * width + qx, b = nearest.label[q];
        if (b < 0 || b == a) continue;
        const float w = nearest.distance[p] + stepCost(cost, p, q, s.length) + nearest.distance[q];
        edges.emplace_back(std::min(a, b), std::max(a, b), w);
      }
    }
  std::sort(edges.begin(), edges.end());
  // After sorting, the first entry of each pair is its lightest.
  SeedGraph g;
  g.offset.assign(seeds + 1, 0);
  std::vector<std::tuple<int, int, float>> unique;
  for (size_t i = 0; i < edges.size(); ++i) {
    const auto& [a, b, w] = edges[i];
    if (i > 0 && std::get<0>(edges[i - 1]) == a && std::get<1>(edges[i - 1]) == b) continue;
    unique.emplace_back(a, b, w);
    ++g.offset[a + 1];
    ++g.offset[b + 1];
  }
  for (int s = 0; s < seeds; ++s) g.offset[s + 1] += g.offset[s];
  g.neighbour.resize(g.offset[seeds]);
  g.weight.resize(g.offset[seeds]);
  std::vector<int> fill(g.offset.begin(), g.offset.end() - 1);
  for (const auto& [a, b, w] : unique) {
    g.neighbour[fill[a]] = b;
    g.weight[fill[a]++] = w;
    g.neighbour[fill[b]] = a;
    g.weight[fill[b]++] = w;
  }
  return g;
}

SeedNeighbours nearestSeedsOfSeeds(const SeedGraph& graph, int k) {
  const int seeds = int(graph.offset.size()) - 1;
  SeedNeighbours r;
  r.k = k;
  r.count.assign(seeds, 0);
  r.index.assign(size_t(seeds) * k, -1);
  r.distance.assign(size_t(seeds) * k, kInfinity);
  constexpr long kGrain = 64;
  trl::device::parallelForChunks(long(seeds), kGrain, [&](long begin, long end) {
    // Scratch of the chunk: tentative distances, reset through the list of seeds touched.
    std::vector<float> best(seeds, kInfinity);
    std::vector<unsigned char> done(seeds, 0);
    std::vector<int> touched;
    for (long source = begin; source < end; ++source) {
      MinHeap heap;
      heap.push({0.0f, int(source)});
      best[source] = 0.0f;
      touched.push_back(int(source));
      int found = 0;
      const size_t slot = size_t(source) * k;
      while (!heap.empty() && found < k) {
        const Entry e = heap.top();
        heap.pop();
        if (done[e.index]) continue;
        done[e.index] = 1;
        r.index[slot + found] = e.index;
        r.distance[slot + found] = e.distance;
        ++found;
        for (int j = graph.offset[e.index]; j < graph.offset[e.index + 1]; ++j) {
          const int m = graph.neighbour[j];
          const float d = e.distance + graph.weight[j];
          if (!done[m] && d < best[m]) {
            if (best[m] == kInfinity) touched.push_back(m);
            best[m] = d;
            heap.push({d, m});
          }
        }
      }
      r.count[source] = found;
      for (int t : touched) {
        best[t] = kInfinity;
        done[t] = 0;
      }
      touched.clear();
    }
  });
  return r;
}

}  // namespace trl::interpolate
