/*
 * Supplies the version text, the thread-count wording and the WIDTHxHEIGHT parser that the tools
 * share.
 */
#include "tools/conventions.h"

#include <cstdio>
#include <string>

#include "driver/trell_validate.h"

namespace trl::tools {

const char* trellVersion() {
  return TRELL_VERSION;
}

std::string threadsText(int threads) {
  return std::to_string(threads) + (threads == 1 ? " thread" : " threads");
}

std::string parseSize(const std::string& text, int maxSide, int& width, int& height) {
  char rest = 0;
  // The trailing %c catches leftovers: "320x240" converts two items and passes, "320x240p"
  // converts three and is refused.
  if (std::sscanf(text.c_str(), "%dx%d%c", &width, &height, &rest) != 2)
    return "expected WIDTHxHEIGHT, such as 320x240, not " + text;
  if (width < trl::kMinimumImageSide || height < trl::kMinimumImageSide || width > maxSide ||
      height > maxSide)
    return "each side must be " + std::to_string(trl::kMinimumImageSide) + " to " +
           std::to_string(maxSide) + " pixels, not " + text;
  return {};
}

}  // namespace trl::tools
