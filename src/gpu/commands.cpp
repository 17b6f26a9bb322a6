/*
 * Answers two IPC commands, one for the GPU record and one for the machine's current load. Both
 * get the record through ensure_gpu_info, so a call may wait for a detection while none is cached.
 * The metrics command then samples on the blocking pool and turns an exception from there into an
 * error answer.
 */
#include "gpu/commands.hpp"

#include <exception>

#include "gpu/detect.hpp"
#include "gpu/metrics.hpp"
#include "util/log.hpp"

namespace orvanta::gpu {
namespace {

util::Task<core::AppResult<GpuInfo>> detect_gpu(core::AppHandle app) {
  auto op = ensure_gpu_info(app);
  GpuInfo g = co_await std::move(op);
  co_return g;
}

util::Task<core::AppResult<sampler::MachineMetrics>> get_machine_metrics(core::AppHandle app) {
  auto info = ensure_gpu_info(app);
  GpuInfo g = co_await std::move(info);
  try {
    // The lambda owns the record and is mutable, because moving g out changes its captured state.
    auto op = util::run_blocking([g = std::move(g)]() mutable { return sampler::sample_display(std::move(g)); });
    sampler::MachineMetrics m = co_await std::move(op);
    co_return m;
  } catch (const std::exception& e) {
    // The page is told in its own words; the log keeps the reason.
    log::warn("gpu", "machine metrics sampling failed: {}", e.what());
  }
  co_return core::app_err("采集机器指标失败");
}

}  // namespace

void register_commands(core::CommandTable& t) {
  t.add_result("detect_gpu", [](core::AppHandle app, core::ArgReader) -> core::CommandStart<GpuInfo> {
    return detect_gpu(std::move(app));
  });
  t.add_result("get_machine_metrics",
               [](core::AppHandle app, core::ArgReader) -> core::CommandStart<sampler::MachineMetrics> {
                 return get_machine_metrics(std::move(app));
               });
}

}  // namespace orvanta::gpu
