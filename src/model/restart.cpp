// GCC 12 misreads the coroutine frames of Asio's awaitables as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "model/restart.hpp"

#include <algorithm>

#include "core/config.hpp"
#include "core/state.hpp"
#include "engine/descriptions.hpp"
#include "engine/llama.hpp"
#include "engine/process.hpp"
#include "engine/registry.hpp"
#include "engine/watchdog.hpp"
#include "model/external_load.hpp"
#include "model/hooks.hpp"
#include "model/offline.hpp"
#include "model/startup.hpp"
#include "node/messages.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace orvanta::model {

namespace {

constexpr std::string_view kLog = "model::restart";

util::Task<void> step(core::AppHandle app, RestartStep name, const engine::InstancePtr& inst) {
  auto h = hooks(app);
  if (!h->restart_step) co_return;
  auto op = h->restart_step(name, inst);
  co_await std::move(op);
}

Result<engine::LaunchSpec> launch_spec_for(const core::AppHandle& app, const engine::EngineInstance& inst,
                                           const SwitchStartup& s) {
  engine::LlamaLaunchOptions options;
  options.mmproj = s.projector_path;
  options.embedding = wants_embedding(inst.files);
  auto launch_spec = engine::LlamaEngine::build_launch_spec(app, s.executable, s.model_path, options, s.np,
                                                             s.ctx_per_request, s.ubatch_per_request, s.backend, inst.port);
  if (launch_spec.ok()) engine::name_asked_model(launch_spec.value(), inst.model_id);
  return launch_spec;
}

std::string retired_text(const engine::EngineInstance& inst) {
  return fmt::format("{}: model={}", engine::kRetiredText, inst.model_id);
}

// Starts the instance's engine under its process lock, after stopping the running one when
// asked, with the slot count its fit allows (fit_restart, taken once the old engine is stopped, so
// that what it held counts as free). An instance that was retired or is no longer the registered
// one of its model gets no engine. A start that fails leaves no child behind. The startup it ran
// with, or the error.
util::Task<Result<SwitchStartup>> start_engine(core::AppHandle app, engine::InstancePtr inst, SwitchStartup startup,
                                               bool stop_first) {
  auto lock_op = inst->process->lock();
  auto guard = co_await std::move(lock_op);
  if (stop_first) {
    auto stop = guard->stop();
    co_await std::move(stop);
  }
  if (inst->retired.load() || engine::registry_get(app, inst->model_id) != inst) co_return err_text(retired_text(*inst));
  auto fit_op = util::run_blocking([&app, &inst, &startup] { return fit_restart(app, inst->files, startup); });
  Status<> fitted = co_await std::move(fit_op);
  if (!fitted.ok()) co_return make_err(std::move(fitted).error());
  auto launch_spec = launch_spec_for(app, *inst, startup);
  if (!launch_spec.ok()) co_return err_text(launch_spec.error());
  auto op = guard->start(app, std::move(launch_spec).value());
  auto st = co_await std::move(op);
  if (!st.ok()) {
    auto stop = guard->stop();
    co_await std::move(stop);
    co_return make_err(std::move(st).error());
  }
  co_return startup;
}

util::Task<void> stop_engine(engine::InstancePtr inst) {
  auto lock_op = inst->process->lock();
  auto guard = co_await std::move(lock_op);
  auto stop = guard->stop();
  co_await std::move(stop);
}

// Slot count, admission limit and a new watchdog after a successful start. While external load
// pauses admission the gate keeps that pause; only the restart's own pause is lifted.
void back_in_service(const core::AppHandle& app, const engine::InstancePtr& inst, const SwitchStartup& s) {
  engine::apply_sizing(*inst, s.np, s.gate);
  external_load::apply_current_pause(app, *inst->gate);
  inst->gate->resume();
  engine::spawn_instance_watchdog(app, inst);
}

// One restart of an instance at a time: the breaker's hard restart, a mode switch's or the
// recovery's soft restart and a load's resizing each take the instance's turn for their whole
// run, so none starts an engine between another's stop and start or records another's sizing.
util::Task<util::AsyncMutex::Guard> take_restart_turn(const engine::InstancePtr& inst) {
  auto turn = inst->restart_turn.try_lock();
  if (turn) co_return turn;
  log::info(kLog, "实例重启排队: model={}，等待该实例上一次重启完成", inst->model_id);
  auto op = inst->restart_turn.lock();
  co_return co_await std::move(op);
}

util::Task<void> restart_in_turn(core::AppHandle app, engine::InstancePtr inst, SwitchStartup startup);

}  // namespace

util::Task<void> switch_concurrency_mode(core::AppHandle app, inference::ConcurrencyMode target) {
  // One switch at a time: two switches to different modes never restart the same engines in
  // an interleaved order.
  auto serial = app.state->mode_switch_lock.try_lock();
  if (!serial) {
    log::info(kLog, "挂机模式切换排队: {}，等待上一次切换完成", inference::to_string(target));
    auto serial_op = app.state->mode_switch_lock.lock();
    serial = co_await std::move(serial_op);
  }

  const bool unchanged = app.state->concurrency_mode.with([&](inference::ConcurrencyMode& m) {
    if (m == target) return true;
    m = target;
    return false;
  });
  if (unchanged) co_return;

  const std::string name(inference::to_string(target));
  // The mode is in effect either way; a save that failed is told to the page (and repeated by
  // the configuration until the disk has room, which then emits "config-saved"). Both events
  // go out under the config lock, so the page hears them in the order of the writes.
  app.state->config.with([&](core::Config& cfg) {
    cfg.concurrencyMode = name;
    json::json changed{{"mode", name}};
    if (!core::save_config(app, cfg)) changed["saved"] = false;
    app.emit("concurrency-mode-changed", changed);
  });
  log::info(kLog, "挂机模式切换: {}", name);

  for (const auto& inst : engine::registry_all(app)) {
    if (!engine::describe(inst->engine_type).slot_sized) continue;
    auto op = apply_current_mode(app, inst);
    co_await std::move(op);
  }
  node::send_heartbeat(app);
}

util::Task<void> apply_current_mode(core::AppHandle app, engine::InstancePtr inst) {
  auto turn_op = take_restart_turn(inst);
  auto turn = co_await std::move(turn_op);
  if (inst->retired.load()) co_return;
  // Read in the turn: a switch that stored another mode meanwhile is applied by this very call
  // or by the switch's own visit after it.
  const auto mode = app.state->concurrency_mode.get();
  auto startup = slot_sized_startup_for_mode(app, mode, inst);
  if (!startup) co_return;  // no architecture cache entry: the mode applies at the next load
  if (startup->np != inst->launch_concurrency.load()) {
    log::info(kLog, "模式切换需重启实例: model={} -np {} -> {}，关闸排空中...", inst->model_id,
              inst->launch_concurrency.load(), startup->np);
    auto op = restart_in_turn(app, inst, *startup);
    co_await std::move(op);
  } else {
    engine::apply_sizing(*inst, std::nullopt, startup->gate);
    log::info(kLog, "模式切换仅调闸门: model={} -np={} 不变, gate={}", inst->model_id, startup->np, startup->gate);
  }
}

util::Task<void> soft_restart_with(core::AppHandle app, engine::InstancePtr inst, SwitchStartup startup) {
  auto turn_op = take_restart_turn(inst);
  auto turn = co_await std::move(turn_op);
  auto op = restart_in_turn(app, inst, std::move(startup));
  co_await std::move(op);
}

util::Task<Status<>> soft_restart_in_current_mode(core::AppHandle app, engine::InstancePtr inst) {
  auto turn_op = take_restart_turn(inst);
  auto turn = co_await std::move(turn_op);
  if (inst->retired.load()) co_return err_text(retired_text(*inst));
  const auto mode = app.state->concurrency_mode.get();
  auto startup = slot_sized_startup_for_mode(app, mode, inst);
  if (!startup) co_return err_text(fmt::format("无法构造重启上下文（架构缓存缺失）: model={}", inst->model_id));
  auto op = restart_in_turn(app, inst, std::move(*startup));
  co_await std::move(op);
  co_return Status<>{};
}

namespace {

util::Task<void> restart_in_turn(core::AppHandle app, engine::InstancePtr inst, SwitchStartup startup) {
  if (inst->retired.load()) {
    log::info(kLog, "实例已停用，不再重启: model={}", inst->model_id);
    co_return;
  }
  inst->gate->pause();
  auto drain = drain_instance(app, inst);
  co_await std::move(drain);
  auto drained = step(app, RestartStep::Drained, inst);
  co_await std::move(drained);

  auto op = start_engine(app, inst, startup, true);
  Result<SwitchStartup> ran = co_await std::move(op);
  Status<> st;
  if (ran.ok()) startup = std::move(ran).value();
  else st = make_err(std::move(ran).error());
  auto started = step(app, RestartStep::Started, inst);
  co_await std::move(started);
  if (st.ok() && inst->retired.load()) st = err_text(retired_text(*inst));

  if (!st.ok()) {
    if (inst->retired.load()) {
      // Taken down or unloaded meanwhile: whoever retired it stops its engine and reports it.
      log::info(kLog, "实例重启中止（实例已停用）: model={} {}", inst->model_id, st.error());
      co_return;
    }
    log::warn(kLog, "实例重启失败: model={} {}", inst->model_id, st.error());
    auto down = engine::instance_down(app, inst, st.error());
    co_await std::move(down);
    co_return;
  }
  back_in_service(app, inst, startup);
  log::info(kLog, "实例重启完成: model={} -np {} gate={}", inst->model_id, startup.np, startup.gate);
}

}  // namespace

util::Task<Status<>> hard_restart(core::AppHandle app, engine::InstancePtr inst) {
  auto turn_op = take_restart_turn(inst);
  auto turn = co_await std::move(turn_op);
  if (inst->retired.load()) co_return err_text(retired_text(*inst));
  inst->gate->pause();
  auto drain = drain_instance(app, inst);
  co_await std::move(drain);
  auto drained = step(app, RestartStep::Drained, inst);
  co_await std::move(drained);

  auto stop = stop_engine(inst);
  co_await std::move(stop);
  auto stopped = step(app, RestartStep::Stopped, inst);
  co_await std::move(stopped);

  const auto mode = app.state->concurrency_mode.get();
  auto startup = slot_sized_startup_for_mode(app, mode, inst);
  if (!startup) co_return err_text(fmt::format("无法构造重启上下文（架构缓存缺失）: model={}", inst->model_id));
  auto op = start_engine(app, inst, std::move(*startup), false);
  Result<SwitchStartup> ran = co_await std::move(op);
  auto started = step(app, RestartStep::Started, inst);
  co_await std::move(started);
  if (!ran.ok()) co_return make_err(std::move(ran).error());
  startup = std::move(ran).value();
  if (inst->retired.load()) co_return err_text(retired_text(*inst));

  back_in_service(app, inst, *startup);
  inst->probe_failed.exchange(false);
  node::send_model_status(app, inst->model_id, "loaded");
  node::send_heartbeat(app);
  log::info(kLog, "熔断硬重启完成: model={} -np {}", inst->model_id, startup->np);
  co_return Status<>{};
}

}  // namespace orvanta::model
