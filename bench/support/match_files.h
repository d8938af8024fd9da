// What the measuring tools share: match sets as text files ("x1 y1 x2 y2 cost" lines) and
// settings given as "key=value,key=value" on their command lines.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "matching/correspondence.h"

namespace bench {

inline void writeMatches(const trl::matching::Correspondences& m, const std::string& file) {
  FILE* f = std::fopen(file.c_str(), "w");
  if (!f) {
    std::fprintf(stderr, "cannot write %s\n", file.c_str());
    std::exit(1);
  }
  for (const auto& c : m)
    std::fprintf(f, "%.3f %.3f %.3f %.3f %.6g\n", c.x1, c.y1, c.x2, c.y2, c.cost);
  std::fclose(f);
}

inline trl::matching::Correspondences readMatches(const std::string& file) {
  FILE* f = std::fopen(file.c_str(), "r");
  if (!f) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    std::exit(1);
  }
  trl::matching::Correspondences m;
  trl::matching::Correspondence c{};
  while (std::fscanf(f, "%f %f %f %f %f", &c.x1, &c.y1, &c.x2, &c.y2, &c.cost) == 5) m.push_back(c);
  std::fclose(f);
  return m;
}

// Calls set(key, value) for each item of "key=value,..."; set returns false for a key it does
// not know, which ends the program with status 2.
template <typename Set>
void applySettings(const std::string& list, Set set) {
  std::stringstream items(list);
  std::string item;
  while (std::getline(items, item, ',')) {
    const auto eq = item.find('=');
    const std::string key = item.substr(0, eq);
    if (!set(key, std::atof(item.substr(eq + 1).c_str()))) {
      std::fprintf(stderr, "unknown setting %s\n", key.c_str());
      std::exit(2);
    }
  }
}

}  // namespace bench
