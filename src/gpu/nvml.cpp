/*
 * Reads load, temperature and used memory of the GPU at index 0 through function pointers looked
 * up in a library opened with dlopen. The calls are ordered: open, init, device handle, readings,
 * shutdown, close. A failure before the handle is obtained leaves the result empty, while a failed
 * reading leaves only its own field absent.
 */
#include "gpu/nvml.hpp"

#include <dlfcn.h>

namespace orvanta::gpu::nvml {
namespace {

// The few entry points used, declared from the library's published C interface.
using NvmlReturn = int;  // 0 = success
constexpr NvmlReturn kNvmlSuccess = 0;
using NvmlDevice = struct NvmlDeviceOpaque*;
struct NvmlUtilization {
  unsigned int gpu;
  unsigned int memory;
};
// Layout must match the library's, since its size goes into the version word: with 8-byte
// alignment it is 40 bytes, giving 40 | (2 << 24) = 0x02000028.
struct NvmlMemoryV2 {
  unsigned int version;
  unsigned long long total;
  unsigned long long reserved;
  unsigned long long free;
  unsigned long long used;
};
// Versioned structs carry their size and version number in `version`.
constexpr unsigned int kNvmlMemoryV2Version = static_cast<unsigned int>(sizeof(NvmlMemoryV2)) | (2u << 24);
constexpr int kNvmlTemperatureGpu = 0;

using InitFn = NvmlReturn (*)();
using ShutdownFn = NvmlReturn (*)();
using HandleByIndexFn = NvmlReturn (*)(unsigned int, NvmlDevice*);
using UtilizationFn = NvmlReturn (*)(NvmlDevice, NvmlUtilization*);
using TemperatureFn = NvmlReturn (*)(NvmlDevice, int, unsigned int*);
using MemoryV2Fn = NvmlReturn (*)(NvmlDevice, NvmlMemoryV2*);

template <class F>
F symbol(void* lib, const char* name) {
  return reinterpret_cast<F>(::dlsym(lib, name));
}

}  // namespace

NvidiaSample nvidia_metrics() { return nvidia_metrics(kNvmlLibrary); }

NvidiaSample nvidia_metrics(const std::string& library) {
  NvidiaSample s;
  void* lib = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) return s;
  auto init = symbol<InitFn>(lib, "nvmlInit_v2");
  if (!init) init = symbol<InitFn>(lib, "nvmlInit");
  auto shutdown = symbol<ShutdownFn>(lib, "nvmlShutdown");
  // Shutdown is looked up before init runs, so a successful init can always be paired with it.
  if (!init || !shutdown || init() != kNvmlSuccess) {
    ::dlclose(lib);
    return s;
  }
  auto by_index = symbol<HandleByIndexFn>(lib, "nvmlDeviceGetHandleByIndex_v2");
  if (!by_index) by_index = symbol<HandleByIndexFn>(lib, "nvmlDeviceGetHandleByIndex");
  NvmlDevice dev = nullptr;
  if (by_index && by_index(0, &dev) == kNvmlSuccess) {
    if (auto util = symbol<UtilizationFn>(lib, "nvmlDeviceGetUtilizationRates")) {
      NvmlUtilization u{};
      if (util(dev, &u) == kNvmlSuccess) s.gpu_util = u.gpu;
    }
    if (auto temp = symbol<TemperatureFn>(lib, "nvmlDeviceGetTemperature")) {
      unsigned int t = 0;
      if (temp(dev, kNvmlTemperatureGpu, &t) == kNvmlSuccess) s.gpu_temp_c = t;
    }
    if (auto mem = symbol<MemoryV2Fn>(lib, "nvmlDeviceGetMemoryInfo_v2")) {
      NvmlMemoryV2 m{};
      m.version = kNvmlMemoryV2Version;
      // The shift rounds down to whole MiB: 1,572,864 bytes give 1.
      if (mem(dev, &m) == kNvmlSuccess) s.vram_used_mb = static_cast<std::uint64_t>(m.used) >> 20;
    }
  }
  // Must precede dlclose, after which the looked-up pointers may dangle.
  shutdown();
  ::dlclose(lib);
  return s;
}

}  // namespace orvanta::gpu::nvml
