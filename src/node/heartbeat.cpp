#include "node/heartbeat.hpp"

#include <cmath>
#include <fstream>
#include <limits>
#include <optional>

#include "core/state.hpp"
#include "engine/descriptions.hpp"
#include "engine/registry.hpp"
#include "gpu/nvml.hpp"
#include "node/hooks.hpp"
#include "node/messages.hpp"
#include "util/async.hpp"
#include "util/log.hpp"
#include "ws/messages.hpp"

namespace orvanta::node {

namespace {

constexpr std::string_view kLog = "heartbeat";

const inference::ProfileConfig& active_profile(const inference::ConcurrencyLimits& l, inference::ConcurrencyMode m) {
  return m == inference::ConcurrencyMode::Full ? l.full : l.idle;
}

// Whole-machine CPU usage and memory from /proc, refreshed on demand.
class SystemSampler {
 public:
  void refresh() {
    std::ifstream st("/proc/stat");
    std::string cpu;
    std::uint64_t v[8] = {};
    if (st >> cpu) {
      for (auto& x : v) st >> x;
      std::uint64_t idle = v[3] + v[4];
      std::uint64_t total = 0;
      for (auto x : v) total += x;
      if (prev_total_ && total > *prev_total_) {
        double dt = static_cast<double>(total - *prev_total_);
        double di = static_cast<double>(idle - std::min(idle, prev_idle_));
        cpu_ = 100.0 * (1.0 - di / dt);
      }
      prev_total_ = total;
      prev_idle_ = idle;
    }
    std::ifstream mi("/proc/meminfo");
    std::string key, unit;
    std::uint64_t kb = 0;
    while (mi >> key >> kb) {
      std::getline(mi, unit);
      if (key == "MemTotal:") total_ = kb * 1024;
      if (key == "MemAvailable:") available_ = kb * 1024;
    }
  }
  double cpu() const { return cpu_; }
  std::uint64_t total() const { return total_; }
  std::uint64_t available() const { return available_; }

 private:
  std::optional<std::uint64_t> prev_total_;
  std::uint64_t prev_idle_ = 0;
  double cpu_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t available_ = 0;
};

std::uint32_t saturating_u32(double v) {
  double r = std::round(v);
  if (!(r > 0)) return 0;
  if (r >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(r);
}

std::string nvml_library(const core::AppHandle& app) {
  auto hooks = node::hooks(app);
  return hooks->nvml_library.empty() ? std::string(gpu::nvml::kNvmlLibrary) : hooks->nvml_library;
}

// GPU 0's fields of the metrics, each only when it could be read.
void add_gpu_fields(json::json& sample, const gpu::nvml::NvidiaSample& gpu) {
  if (gpu.gpu_util) sample["gpuUtil"] = *gpu.gpu_util;
  if (gpu.gpu_temp_c) sample["gpuTempC"] = *gpu.gpu_temp_c;
  if (gpu.vram_used_mb) sample["vramUsedMb"] = *gpu.vram_used_mb;
}

util::Task<void> heartbeat_loop(core::AppHandle app) {
  core::AppState& s = *app.state;
  SystemSampler sampler;
  std::optional<util::Clock::steady_point> last_metrics;
  for (;;) {
    auto node_id = s.node_id.get();
    std::uint64_t interval = s.heartbeat_interval_sec.get();
    std::uint64_t metric_interval = s.metric_interval_sec.get();
    auto status = s.ws_status.get();
    std::uint32_t total = recompute_effective_concurrency(app);
    if (!node_id || status != core::WsStatus::Connected) co_return;

    json::json beat = heartbeat_payload(app, *node_id, total);
    log::debug(kLog, "heartbeat sent: node_id={} max_concurrency={}", *node_id, total);

    auto now = util::clock().now();
    bool due = !last_metrics ||
               static_cast<std::uint64_t>(
                   std::chrono::duration_cast<std::chrono::seconds>(now - *last_metrics).count()) >= metric_interval;
    if (due) {
      last_metrics = now;
      json::json sample = json::json::object();
      auto op = util::run_blocking([library = nvml_library(app)] { return gpu::nvml::nvidia_metrics(library); });
      const gpu::nvml::NvidiaSample gpu = co_await std::move(op);
      add_gpu_fields(sample, gpu);
      sampler.refresh();
      sample["cpuUtil"] = saturating_u32(sampler.cpu());
      double used = static_cast<double>(sampler.total() - std::min(sampler.total(), sampler.available()));
      sample["memUsedGb"] = std::round(used / 1024.0 / 1024.0 / 1024.0 * 100.0) / 100.0;
      sample["inflight"] = s.active_tasks.get();
      fill_decision_context(app, sample);
      beat["metrics"] = std::move(sample);
    }
    ws::send(app, beat.dump(-1, ' ', false, json::json::error_handler_t::replace));

    // An interval below one second is taken as one second, so beats never run back to back.
    auto sl = util::sleep_for(std::chrono::seconds(std::max<std::uint64_t>(interval, 1)));
    co_await std::move(sl);
  }
}

}  // namespace

void start_heartbeat(const core::AppHandle& app) {
  core::AppState& s = *app.state;
  if (auto old = s.heartbeat_task.exchange(std::nullopt)) {
    old->abort();
    log::warn(kLog, "aborted stale heartbeat task before respawn");
  }
  util::Executor ex = app.runtime ? app.runtime->executor() : util::Runtime::current().executor();
  util::TaskHandle h = util::spawn_task(ex, heartbeat_loop(app), "heartbeat");
  // A loop stored meanwhile by another start is aborted too: only one loop ever beats.
  if (auto other = s.heartbeat_task.exchange(h)) other->abort();
}

std::uint32_t recompute_effective_concurrency(const core::AppHandle& app) {
  core::AppState& s = *app.state;
  auto limits = s.concurrency_limits.get();
  auto mode = s.concurrency_mode.get();
  std::uint32_t hb = limits.hysteresisBeats == 0 ? 1 : limits.hysteresisBeats;
  const auto& prof = active_profile(limits, mode);
  std::uint32_t cap = prof.modeCap;
  double gain = prof.bandwidthGain;
  auto hooks = node::hooks(app);
  for (const auto& inst : engine::registry_all(app)) {
    if (!engine::describe(inst->engine_type).slot_sized) continue;
    double t = mode == inference::ConcurrencyMode::Full ? inst->t_full : inst->t_idle;
    const engine::SizingView sizing = engine::read_sizing(*inst);
    std::uint32_t n = inst->calibrator ? inst->calibrator->n_compute(t, gain) : 1;
    std::uint32_t target =
        std::min(std::max(1u, std::min(sizing.launch_concurrency, n)), std::max(1u, cap));
    if (inst->candidate_concurrency.load() == target) {
      inst->candidate_streak.fetch_add(1);
    } else {
      inst->candidate_concurrency = target;
      inst->candidate_streak = 1;
    }
    if (inst->candidate_streak.load() < hb) continue;
    std::uint32_t old = inst->effective_concurrency.load();
    if (target == old) continue;
    if (hooks->after_recompute_decision) hooks->after_recompute_decision(inst);
    // A restart or a mode switch that sized the instance anew since the read above wins; the
    // next beat decides from its slot count.
    if (!engine::apply_effective_if_current(*inst, sizing.epoch, target)) continue;
    log::info(kLog, "concurrency adjusted: model={} {} -> {} (launch={} n_compute={} mode={} mode_cap={} t={})",
              inst->model_id, old, target, sizing.launch_concurrency, n, inference::to_string(mode), cap, t);
  }
  return engine::total_effective_concurrency(app);
}

void fill_decision_context(const core::AppHandle& app, json::json& sample) {
  core::AppState& s = *app.state;
  auto primary = engine::primary_slot_sized(app);
  auto mode = s.concurrency_mode.get();
  auto limits = s.concurrency_limits.get();
  auto model = s.primary_model.get();
  std::uint32_t launch = 1;
  double t = 60.0;
  if (primary) {
    launch = primary->launch_concurrency.load();
    t = mode == inference::ConcurrencyMode::Full ? primary->t_full : primary->t_idle;
  }
  const auto& prof = active_profile(limits, mode);
  if (primary && primary->calibrator) {
    sample["nComputeDyn"] = primary->calibrator->n_compute(t, prof.bandwidthGain);
    sample["emaTotalTokS"] = primary->calibrator->total_tok_s();
    sample["calibratorSamples"] = primary->calibrator->valid_samples();
  }
  sample["launchConcurrency"] = launch;
  sample["modeCap"] = prof.modeCap;
  sample["vramRatio"] = prof.vramRatio;
  sample["targetTokS"] = t;
  sample["bandwidthGain"] = prof.bandwidthGain;
  if (model) sample["loadedModel"] = *model;
}

}  // namespace orvanta::node
