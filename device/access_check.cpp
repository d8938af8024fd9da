// The device-access checking mode: one reserved region of address space from which device
// memory is handed out (first fit over its free ranges, whole pages), tagged with a memory
// protection key whose rights are per thread and switched in user space (a few cycles, where an
// mprotect of the region per launch made a run some twenty times slower): closed to every
// thread except while it holds a DeviceAccess. A fault handler names a host access to it.
#include "device/access_check.h"

#include <execinfo.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

namespace trl::device {
namespace {

// Address space reserved for device memory (no memory is committed until it is touched).
constexpr size_t kRegionBytes = size_t(1) << 36;  // 64 GiB
constexpr size_t kPageBytes = 4096;

bool modeFromEnvironment() {
  const char* value = std::getenv("TRELL_CHECK_DEVICE_ACCESS");
  if (value == nullptr || *value == '\0' || std::string(value) == "0") return false;
  if (std::string(value) == "1") return true;
  throw std::invalid_argument(std::string("TRELL_CHECK_DEVICE_ACCESS must be 0 or 1, not '") +
                              value + "'");
}

struct Region {
  std::mutex mutex;  // the free and used ranges
  unsigned char* base = nullptr;
  int key = -1;                   // the region's protection key
  size_t top = 0;                 // bytes from base ever handed out
  std::map<size_t, size_t> free;  // offset -> bytes, below top
  std::map<size_t, size_t> used;  // offset -> bytes
};

Region* region = nullptr;  // set once, before any allocation of the mode; never destroyed

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "trell: TRELL_CHECK_DEVICE_ACCESS: %s\n", what);
  std::abort();
}

struct sigaction previousHandler;

// Names a fault inside the region and the host code that caused it, then lets the fault take
// its usual course.
void onFault(int signal, siginfo_t* info, void*) {
  const auto* at = static_cast<const unsigned char*>(info->si_addr);
  if (region != nullptr && at >= region->base && at < region->base + kRegionBytes) {
    static const char kLine[] =
        "trell: host code touched device memory outside a kernel launch or copy "
        "(TRELL_CHECK_DEVICE_ACCESS); the host's stack:\n";
    (void)!write(STDERR_FILENO, kLine, sizeof kLine - 1);
    void* frames[64];
    backtrace_symbols_fd(frames, backtrace(frames, 64), STDERR_FILENO);
  }
  sigaction(signal, &previousHandler, nullptr);
}

// The region, reserved on first use. Every thread is denied its key from the start: the key
// is allocated denied for this thread, and other threads start with keys other than 0 denied.
Region& theRegion() {
  static Region* r = [] {
    auto* made = new Region;
    made->key = pkey_alloc(0, PKEY_DISABLE_ACCESS);
    if (made->key < 0) fatal("this machine has no memory protection keys (pkeys), which it needs");
    void* p = mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED || pkey_mprotect(p, kRegionBytes, PROT_READ | PROT_WRITE, made->key) != 0)
      fatal("cannot reserve the region of device memory");
    made->base = static_cast<unsigned char*>(p);
    region = made;
    void* frames[1];
    backtrace(frames, 1);  // loads the unwinder now, not inside the handler
    struct sigaction action {};
    action.sa_sigaction = onFault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &previousHandler);
    return made;
  }();
  return *r;
}

// DeviceAccess objects open on this thread.
thread_local int openDepth = 0;

void* checkedAllocate(size_t bytes) {
  Region& r = theRegion();
  const size_t size = (bytes + kPageBytes - 1) / kPageBytes * kPageBytes;
  std::lock_guard lock(r.mutex);
  size_t offset = r.top;
  for (auto it = r.free.begin(); it != r.free.end(); ++it)
    if (it->second >= size) {
      offset = it->first;
      if (it->second > size) r.free[offset + size] = it->second - size;
      r.free.erase(it);
      break;
    }
  if (offset == r.top) {
    if (size > kRegionBytes - r.top) return nullptr;
    r.top += size;
  }
  r.used[offset] = size;
  return r.base + offset;
}

void checkedFree(void* p) {
  Region& r = theRegion();
  std::lock_guard lock(r.mutex);
  const size_t offset = size_t(static_cast<unsigned char*>(p) - r.base);
  const auto it = r.used.find(offset);
  if (it == r.used.end()) return;
  size_t begin = offset, size = it->second;
  r.used.erase(it);
  // Its pages go back to the system; the next allocation of them starts from zero pages.
  madvise(r.base + begin, size, MADV_DONTNEED);
  // Joined with free neighbours, so that first fit finds large ranges.
  if (auto next = r.free.find(begin + size); next != r.free.end()) {
    size += next->second;
    r.free.erase(next);
  }
  if (auto prev = r.free.lower_bound(begin); prev != r.free.begin()) {
    --prev;
    if (prev->first + prev->second == begin) {
      begin = prev->first;
      size += prev->second;
      r.free.erase(prev);
    }
  }
  r.free[begin] = size;
}

}  // namespace

bool deviceAccessChecked() {
  static const bool checked = modeFromEnvironment();
  return checked;
}

void* allocateDeviceBytes(size_t bytes) {
  return deviceAccessChecked() ? checkedAllocate(bytes) : std::aligned_alloc(64, bytes);
}

void freeDeviceBytes(void* p) {
  if (p == nullptr) return;
  if (deviceAccessChecked())
    checkedFree(p);
  else
    std::free(p);
}

bool inCheckedRegion(const void* p, size_t bytes) {
  if (!deviceAccessChecked() || region == nullptr || p == nullptr) return false;
  const auto at = reinterpret_cast<uintptr_t>(p);
  const auto base = reinterpret_cast<uintptr_t>(region->base);
  return at < base + kRegionBytes && at + bytes > base;
}

DeviceAccess::DeviceAccess() : checked_(deviceAccessChecked()) {
  if (checked_ && openDepth++ == 0) pkey_set(theRegion().key, 0);
}

DeviceAccess::~DeviceAccess() {
  if (checked_ && --openDepth == 0) pkey_set(region->key, PKEY_DISABLE_ACCESS);
}

}  // namespace trl::device
