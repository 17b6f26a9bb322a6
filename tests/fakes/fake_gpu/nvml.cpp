// A stand-in for the NVIDIA Management Library with one device: utilisation 37 % (memory rate
// 81 %), temperature 64 °C, 5000 MiB and a little more of video memory in use.
#include <cstdlib>
#include <cstring>

namespace {

bool fails(const char* call) {
  const char* list = std::getenv("FAKE_NVML_FAIL");
  if (!list) return false;
  std::size_t n = std::strlen(call);
  for (const char* p = list; *p;) {
    const char* end = std::strchr(p, ',');
    std::size_t len = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
    if (len == n && std::strncmp(p, call, n) == 0) return true;
    if (!end) break;
    p = end + 1;
  }
  return false;
}

int g_device = 0;
bool g_initialised = false;

constexpr int kSuccess = 0;
constexpr int kUninitialized = 1;
constexpr int kInvalidArgument = 2;
constexpr int kUnknown = 999;

}  // namespace

extern "C" {

struct FakeUtilization {
  unsigned int gpu;
  unsigned int memory;
};
struct FakeMemoryV2 {
  unsigned int version;
  unsigned long long total;
  unsigned long long reserved;
  unsigned long long free;
  unsigned long long used;
};

__attribute__((visibility("default"))) int nvmlInit_v2() {
  if (fails("init")) return kUnknown;
  g_initialised = true;
  return kSuccess;
}

__attribute__((visibility("default"))) int nvmlShutdown() {
  g_initialised = false;
  return kSuccess;
}

__attribute__((visibility("default"))) int nvmlDeviceGetHandleByIndex_v2(unsigned int index, void** device) {
  if (!g_initialised) return kUninitialized;
  if (fails("handle") || index != 0 || !device) return kInvalidArgument;
  *device = &g_device;
  return kSuccess;
}

__attribute__((visibility("default"))) int nvmlDeviceGetUtilizationRates(void* device, FakeUtilization* u) {
  if (!g_initialised) return kUninitialized;
  if (fails("util") || device != &g_device || !u) return kUnknown;
  u->gpu = 37;
  u->memory = 81;
  return kSuccess;
}

__attribute__((visibility("default"))) int nvmlDeviceGetTemperature(void* device, int sensor, unsigned int* t) {
  if (!g_initialised) return kUninitialized;
  if (fails("temp") || device != &g_device || sensor != 0 || !t) return kUnknown;
  *t = 64;
  return kSuccess;
}

#ifndef FAKE_NVML_WITHOUT_V2
__attribute__((visibility("default"))) int nvmlDeviceGetMemoryInfo_v2(void* device, FakeMemoryV2* m) {
  if (!g_initialised) return kUninitialized;
  // The caller must announce the version-2 layout: its size and version 2 in the top byte.
  if (fails("mem") || device != &g_device || !m) return kUnknown;
  if (m->version != (static_cast<unsigned int>(sizeof(FakeMemoryV2)) | (2u << 24))) return kInvalidArgument;
  m->total = 24576ull << 20;
  m->reserved = 300ull << 20;
  m->used = (5000ull << 20) + 123456;
  m->free = m->total - m->reserved - m->used;
  return kSuccess;
}
#endif

}  // extern "C"
