// The CPU backend needs nothing beyond the host.
#include "device/backend.h"

namespace trl::device {

const char* backendName() {
  return "cpu";
}

void requireUsableDevice() {}

}  // namespace trl::device
