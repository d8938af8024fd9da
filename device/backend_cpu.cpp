// The CPU backend needs nothing beyond the host.
#include "device/backend.h"

namespace trl::device {

const char* backendName() {
  return "cpu";
}

const char* backendCaveat() {
  return nullptr;
}

void requireUsableDevice() {}

}  // namespace trl::device
