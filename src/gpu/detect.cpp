#include "gpu/detect.hpp"

#include "core/state.hpp"

namespace orvanta::gpu {

GpuInfo cpu_only_info() {
  GpuInfo g;
  g.model = "CPU (No GPU detected)";
  g.vramMb = 0;
  g.vramAvailableMb = 0;
  g.backend = LlamaBackend::Cpu;
  g.vendor = "Unknown";
  return g;
}

util::Task<GpuInfo> ensure_gpu_info(core::AppHandle app) {
  // Only the first caller stores a record; every later caller gets the cached one.
  co_return app.state->gpu_info.with([](std::optional<GpuInfo>& cached) {
    if (!cached) cached = cpu_only_info();
    return *cached;
  });
}

}  // namespace orvanta::gpu
