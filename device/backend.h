// Which device backend this build of the library has, and whether it can run here.
#pragma once

namespace trl::device {

// "cpu" or "cuda".
const char* backendName();

// Returns when the backend can run the method here; throws std::runtime_error with one line
// ("no usable CUDA device: <the runtime's message>") otherwise. The CPU backend always can.
void requireUsableDevice();

}  // namespace trl::device
