// GCC 12 misreads the coroutine frames of Asio's awaitables as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "model/external_load.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "auth/remote_config.hpp"
#include "core/state.hpp"
#include "engine/registry.hpp"
#include "engine/watchdog.hpp"
#include "gpu/nvml.hpp"
#include "model/app_local.hpp"
#include "model/hooks.hpp"
#include "node/messages.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace orvanta::model::external_load {

namespace {

constexpr std::string_view kLog = "model::external_load";

// The external-pause flag and the gates' copies of it change as one step under the application's
// pause lock, so a gate that reads the flag and acts on it (a restarted instance) cannot
// interleave with a pause or a resume of the monitor. Callers waiting for it are counted for the
// tests. The lock lives in the application's record, which outlives the returned lock.
std::unique_lock<std::mutex> lock_flag(const core::AppHandle& app) {
  auto local = app_local(app);
  local->pause_waiters.fetch_add(1);
  std::unique_lock lk(local->pause_mu);
  local->pause_waiters.fetch_sub(1);
  return lk;
}

// Each monitor is one epoch; starting a new monitor ends the old one's epoch. The old monitor
// may be between two awaits when that happens, so its pause or resume is checked against the
// epoch under the lock that starting a monitor also takes: an outdated monitor changes nothing.
bool pause_if_current(const core::AppHandle& app, std::uint64_t epoch, std::uint32_t u) {
  auto local = app_local(app);
  std::lock_guard g(local->epoch_mu);
  if (epoch != local->epoch) return false;
  pause_admission(app, u);
  return true;
}

bool resume_if_current(const core::AppHandle& app, std::uint64_t epoch) {
  auto local = app_local(app);
  std::lock_guard g(local->epoch_mu);
  if (epoch != local->epoch) return false;
  resume_admission(app);
  return true;
}

std::optional<std::uint32_t> default_sample() { return gpu::nvml::nvidia_metrics().gpu_util; }

util::Task<std::optional<std::uint32_t>> take_sample(core::AppHandle app) {
  auto h = hooks(app);
  std::function<std::optional<std::uint32_t>()> sampler =
      h->sample_gpu_util ? h->sample_gpu_util : std::function<std::optional<std::uint32_t>()>(default_sample);
  auto op = util::run_blocking([sampler] { return sampler(); });
  co_return co_await std::move(op);
}

struct Thresholds {
  std::uint32_t pause_util = 90;
  std::uint32_t resume_util = 50;
  std::uint32_t pause_beats = 3;
  std::uint32_t resume_beats = 4;
};

Thresholds read_thresholds(const core::AppHandle& app) {
  auto l = app.state->concurrency_limits.get();
  // A pair under which no quiet sample could resume what busy ones paused is never used: the
  // built-in pair stands in (the configuration's reader keeps such a pair out already).
  if (!auth::pause_pair_sound(l.gpuExternalPauseUtil, l.gpuExternalResumeUtil)) {
    const core::ConcurrencyLimits built_in;
    l.gpuExternalPauseUtil = built_in.gpuExternalPauseUtil;
    l.gpuExternalResumeUtil = built_in.gpuExternalResumeUtil;
  }
  return {l.gpuExternalPauseUtil, l.gpuExternalResumeUtil, std::max<std::uint32_t>(l.gpuExternalPauseBeats, 1),
          std::max<std::uint32_t>(l.gpuExternalResumeBeats, 1)};
}

std::chrono::seconds sample_period(const core::AppHandle& app) {
  std::uint64_t sec = app.state->concurrency_limits.get().gpuExternalSampleSec;
  return std::chrono::seconds(std::max<std::uint64_t>(sec, 1));
}

util::Task<void> monitor_task(core::AppHandle app, std::uint64_t epoch) {
  auto first_op = take_sample(app);
  auto first = co_await std::move(first_op);
  if (!first) {
    log::info(kLog, "external load monitor disabled: gpu util unavailable");
    co_return;
  }
  log::info(kLog, "external load monitor spawned");

  Thresholds th = read_thresholds(app);
  bool paused = false;
  std::uint32_t busy = 0;
  std::uint32_t quiet = 0;
  for (;;) {
    co_await util::sleep_for(sample_period(app));
    if (app.state->llama_status.get().kind == core::LlamaStatus::Kind::Stopped) {
      log::info(kLog, "external load monitor exiting: engine stopped");
      co_return;
    }
    th = read_thresholds(app);
    auto op = take_sample(app);
    auto sample = co_await std::move(op);
    if (!sample) continue;
    const std::uint32_t u = *sample;

    const bool has_slot_sized = static_cast<bool>(engine::primary_slot_sized(app));
    std::uint64_t in_flight = 0;
    for (const auto& inst : engine::registry_all(app))
      if (inst->gate) in_flight += inst->gate->in_flight();
    const bool idle = has_slot_sized && in_flight == 0;

    if (!paused) {
      if (idle && u >= th.pause_util) {
        if (++busy >= th.pause_beats) {
          busy = 0;
          if (!pause_if_current(app, epoch, u)) co_return;
          paused = true;
        }
      } else {
        busy = 0;
      }
    } else {
      if (has_slot_sized && u < th.resume_util) {
        if (++quiet >= th.resume_beats) {
          quiet = 0;
          if (!resume_if_current(app, epoch)) co_return;
          paused = false;
        }
      } else {
        quiet = 0;
      }
    }
  }
}

}  // namespace

void spawn_external_load_monitor(const core::AppHandle& app) {
  if (auto old = app.state->external_load_task.exchange(std::nullopt)) old->abort();
  auto local = app_local(app);
  std::unique_lock epoch_guard(local->epoch_mu);
  const std::uint64_t epoch = ++local->epoch;
  bool lifted = false;
  {
    auto flag = lock_flag(app);
    if (app.state->external_load_paused.exchange(false)) {
      // The monitor that paused admission is gone and the new one starts not paused: nothing
      // else would ever lift the external pause of the instances still loaded.
      for (const auto& inst : engine::registry_all(app))
        if (inst->gate) inst->gate->resume_external();
      lifted = true;
    }
  }
  if (lifted) {
    log::info(kLog, "external load pause lifted: monitor restarted");
    app.emit("external-load-changed", json::json{{"paused", false}});
  }
  epoch_guard.unlock();
  auto handle = util::spawn_task(engine::engine_executor(app), monitor_task(app, epoch), "external load monitor");
  app.state->external_load_task.set(std::move(handle));
}

void pause_admission(const core::AppHandle& app, std::uint32_t util_percent) {
  {
    auto flag = lock_flag(app);
    app.state->external_load_paused.store(true);
    for (const auto& inst : engine::registry_all(app))
      if (inst->gate) inst->gate->pause_external();
  }
  node::send_heartbeat(app);
  log::warn(kLog, "external load pause: gpuUtil={} 无平台任务，暂停接单（draining）", util_percent);
  app.emit("external-load-changed", json::json{{"paused", true}});
}

void resume_admission(const core::AppHandle& app) {
  {
    auto flag = lock_flag(app);
    app.state->external_load_paused.store(false);
    for (const auto& inst : engine::registry_all(app)) {
      if (inst->calibrator) inst->calibrator->reset();
      if (inst->gate) inst->gate->resume_external();
    }
  }
  node::send_heartbeat(app);
  log::info(kLog, "external load resume: gpuUtil 回落，恢复接单（校准已重置回种子）");
  app.emit("external-load-changed", json::json{{"paused", false}});
}

}  // namespace orvanta::model::external_load

namespace orvanta::model::external_load {

void apply_current_pause(const core::AppHandle& app, inference::ConcurrencyGate& gate) {
  auto flag = lock_flag(app);
  const bool paused = app.state->external_load_paused.load();
  auto h = hooks(app);
  if (h->between_pause_read_and_apply) h->between_pause_read_and_apply();
  if (paused) gate.pause_external();
}

std::size_t pause_lock_waiters(const core::AppHandle& app) { return app_local(app)->pause_waiters.load(); }

}  // namespace orvanta::model::external_load
