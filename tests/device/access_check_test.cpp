// The device-access checking mode: device memory open to launches, copies and the inner product,
// closed to host code, whose access faults with a line that says so.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "device/device.h"

using namespace trl::device;

namespace {

// Runs in the death test's child, where the mode is on from the start: every runtime path
// that may touch device memory works, a copy whose host side is device memory is refused, and
// then the host reads device memory directly.
void checkedRuntimeThenHostRead() {
  auto fail = [](const char* what) {
    std::fprintf(stderr, "unexpected: %s\n", what);
    std::exit(3);
  };
  if (!deviceAccessChecked() || hostFastPaths()) fail("the mode is off");
  constexpr int kCount = 4099;  // more than a page of floats
  float* d = nullptr;
  if (cudaMalloc(reinterpret_cast<void**>(&d), kCount * sizeof(float)) != cudaSuccess)
    fail("cudaMalloc");
  cudaConfigureCall(dim3((kCount + 255) / 256), dim3(256));
  launchThreads([=](const ThreadIndex& t) {
    const int i = int(t.blockIdx.x * t.blockDim.x + t.threadIdx.x);
    if (i < kCount) d[i] = float(i);
  });
  std::vector<float> host(kCount, -1.0f);
  if (cudaMemcpy(host.data(), d, kCount * sizeof(float), cudaMemcpyDeviceToHost) != cudaSuccess)
    fail("cudaMemcpy to the host");
  for (int i = 0; i < kCount; ++i)
    if (host[i] != float(i)) fail("the launch's values");
  if (cublasSdot(3, d + 1, 1, d + 1, 1) != 14.0f) fail("the inner product");
  float* e = nullptr;
  cudaMalloc(reinterpret_cast<void**>(&e), kCount * sizeof(float));
  if (cudaMemcpy(e, d, kCount * sizeof(float), cudaMemcpyHostToDevice) != cudaErrorInvalidValue)
    fail("a device source copied as host memory");
  cudaGetLastError();
  if (cudaMemcpy(e, d, kCount * sizeof(float), cudaMemcpyDeviceToDevice) != cudaSuccess)
    fail("a device-to-device copy");
  cudaFree(e);
  std::fprintf(stderr, "value %g\n", double(d[1]));  // host code reading device memory
}

// The mode needs memory protection keys, which older CPUs and some virtual machines lack.
bool hasProtectionKeys() {
  const int key = pkey_alloc(0, 0);
  if (key < 0) return false;
  pkey_free(key);
  return true;
}

}  // namespace

TEST(DeviceAccessCheck, RuntimeReachesDeviceMemoryAndHostCodeFaults) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer maps its own shadow of the mode's reserved region";
#endif
  if (!hasProtectionKeys()) GTEST_SKIP() << "this machine has no memory protection keys";
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, which reads the variable
  setenv("TRELL_CHECK_DEVICE_ACCESS", "1", 1);
  EXPECT_DEATH(checkedRuntimeThenHostRead(),
               "host code touched device memory outside a kernel launch or copy");
  unsetenv("TRELL_CHECK_DEVICE_ACCESS");
}
