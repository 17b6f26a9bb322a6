#include "node/commands.hpp"

#include "core/state.hpp"
#include "engine/port_reclaim.hpp"
#include "engine/registry.hpp"
#include "node/messages.hpp"
#include "node/model_control.hpp"
#include "node/registration.hpp"
#include "util/log.hpp"

namespace orvanta::node {

namespace {

constexpr std::string_view kLog = "node";

}  // namespace

util::Task<core::AppResult<Unit>> retry_register(core::AppHandle app) {
  if (app.state->ws_status.get() != core::WsStatus::Connected)
    co_return core::app_err("连接已断开，平台会自动重连并重新注册，请稍候");
  if (auto primary = engine::primary_slot_sized(app)) {
    auto models = model_control(app);
    auto op = models->run_self_probe_for(app, primary);
    co_await std::move(op);
  }
  send_register(app);
  co_return Unit{};
}

util::Task<core::AppResult<Unit>> stop_node(core::AppHandle app) {
  core::AppState& s = *app.state;
  // From here the node withdraws what it advertised: a reconnection of the link does not
  // register it again, nor does an answer to an earlier register store a node id.
  Withdrawal withdrawing(app);
  {
    std::string list = "[";
    bool first = true;
    for (const auto& i : engine::registry_all(app)) {
      if (!first) list += ", ";
      first = false;
      list += "\"" + i->model_id + "\"";
    }
    list += "]";
    log::info(kLog, "停止共享: models={}", list);
  }

  auto models = model_control(app);
  if (s.node_id.get()) {
    // Tasks waiting at a gate, and each that comes from now on, are failed at once; the running
    // ones get the time a task may take, and those still running after it are failed then. So
    // every task taken in has its one result on the link before "deregister".
    engine::withdraw_all_gates(app);
    send_heartbeat(app);
    auto timeout = s.inference_timeout_sec.get();
    auto budget = timeout ? std::chrono::seconds(*timeout + 25) : std::chrono::seconds(145);
    auto settle = models->settle_tasks(app, util::clock().now() + budget);
    co_await std::move(settle);
  }

  // Loads and unloads under way finish first, and none starts until the node is offline. The
  // turns come before the lifecycle lock: a load holds its turn while it waits for that lock.
  auto take = models->take_every_model_turn(app);
  std::shared_ptr<void> turns = co_await std::move(take);

  // The final snapshot and going offline happen under the lifecycle lock, so no load can slip
  // a model in between.
  auto lk = s.lifecycle_lock.lock();
  auto guard = co_await std::move(lk);

  for (const auto& inst : engine::registry_all(app)) {
    send_model_status(app, inst->model_id, "unloaded");
    // Out of service for good: no restart, breaker or watchdog starts its engine again.
    engine::retire_instance(*inst);
    if (inst->process) {
      auto plk = inst->process->lock();
      auto g = co_await std::move(plk);
      auto st = g->stop();
      co_await std::move(st);
    }
    auto rc = engine::reclaim_port_if_occupied(app, inst->port);
    auto freed = co_await std::move(rc);
    if (!freed.ok()) co_return core::app_err("引擎停止失败: " + freed.error());
    // Only this very instance: another of the same model is not ours to unregister.
    engine::registry_remove_if_same(app, inst);
  }

  // A task taken in since (by an instance loaded while the tasks ended) is failed now: its
  // engine is stopped, and its result must not come after "deregister".
  auto rest = models->settle_tasks(app, util::clock().now());
  co_await std::move(rest);
  auto offline = models->go_offline_after_models_stopped(app);
  co_await std::move(offline);
  co_return Unit{};
}

util::Task<Result<Unit>> switch_concurrency_mode_cmd(core::AppHandle app, std::string mode) {
  inference::ConcurrencyMode m;
  if (mode == "idle")
    m = inference::ConcurrencyMode::Idle;
  else if (mode == "full")
    m = inference::ConcurrencyMode::Full;
  else
    co_return err_text("未知挂机模式: " + mode);
  auto models = model_control(app);
  auto op = models->switch_concurrency_mode(app, m);
  co_await std::move(op);
  auto st = app.state->llama_status.get();
  if (st.kind == core::LlamaStatus::Kind::Error) co_return err_text(st.error);
  co_return Unit{};
}

void register_commands(core::CommandTable& t) {
  t.add_result("retry_register",
               [](core::AppHandle app, core::ArgReader) -> core::CommandStart<Unit> { return retry_register(app); });
  t.add_result("stop_node",
               [](core::AppHandle app, core::ArgReader) -> core::CommandStart<Unit> { return stop_node(app); });
  t.add_async("switch_concurrency_mode_cmd", [](core::AppHandle app, core::ArgReader a) -> util::Task<core::IpcAnswer> {
    auto mode = a.required<std::string>("mode");
    if (!mode.ok()) co_return core::IpcAnswer::error_text(mode.error());
    auto op = switch_concurrency_mode_cmd(app, std::move(mode).value());
    auto r = co_await std::move(op);
    if (!r.ok()) co_return core::IpcAnswer::error_text(r.error());
    co_return core::IpcAnswer::null();
  });
}

}  // namespace orvanta::node
