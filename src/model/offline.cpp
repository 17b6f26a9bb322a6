#include "model/offline.hpp"

#include <chrono>

#include "core/state.hpp"
#include "engine/registry.hpp"
#include "engine/watchdog.hpp"
#include "engine_pkg/upgrade.hpp"
#include "model/hooks.hpp"
#include "node/messages.hpp"
#include "node/registration.hpp"
#include "task/report.hpp"
#include "util/log.hpp"
#include "ws/link.hpp"

namespace orvanta::model {

namespace {

constexpr std::string_view kLog = "model";

// How long the tasks of an instance that leaves are given to end: a task's own time-out and a
// margin.
std::chrono::seconds task_end_budget(const core::AppHandle& app) {
  const auto timeout = app.state->inference_timeout_sec.get();
  return timeout ? std::chrono::seconds(*timeout + 25) : std::chrono::seconds(145);
}

// The check and the sequence; the caller holds the lifecycle lock. Each path that retires an
// instance checks; the first to find the registry empty takes the node offline. The link-stop
// flag then stays set until a load clears it (under this lock) to start the link again, so a
// later check finds the node offline already and does nothing.
void offline_if_empty_locked(const core::AppHandle& app) {
  if (!engine::registry_all(app).empty()) return;
  if (app.state->link_stop_requested.get()) {
    log::info(kLog, "registry empty, the node is offline already");
    return;
  }
  log::info(kLog, "注册表已空，执行节点级下线");
  go_offline_after_models_stopped(app);
}

}  // namespace

util::Task<void> drain_instance(core::AppHandle app, engine::InstancePtr inst) {
  node::send_heartbeat(app);
  const auto deadline = util::clock().now() + task_end_budget(app);
  for (;;) {
    if (!inst || inst->running_tasks.load() == 0) co_return;
    if (util::clock().now() >= deadline) co_return;
    auto sl = util::sleep_for(std::chrono::milliseconds(500));
    co_await std::move(sl);
  }
}

util::Task<void> go_offline_if_empty(core::AppHandle app) {
  if (!engine::registry_all(app).empty()) co_return;
  // The offline tail: no reconnection registers the node while it waits to go offline.
  node::Withdrawal withdrawing(app);
  // With nothing registered, every live task belongs to an instance that left: each has its
  // result handed to the link before "deregister" and the link's stop, or it would be dropped.
  // One still without a result when the budget is spent gets a failed one then.
  const auto budget = task_end_budget(app);
  auto settle_op = task::settle_live_tasks(app, util::clock().now() + budget);
  const std::size_t failed = co_await std::move(settle_op);
  if (failed > 0)
    log::warn(kLog, "tasks still without a result after {}s failed before the node goes offline: count={}",
              budget.count(), failed);
  auto lk = app.state->lifecycle_lock.lock();
  auto guard = co_await std::move(lk);
  offline_if_empty_locked(app);
}

void try_node_offline_if_empty(const core::AppHandle& app) {
  if (!engine::registry_all(app).empty()) return;
  // The lifecycle lock is asynchronous: taken at once when free and no task is left to report,
  // else the check waits for both on a task of its own.
  if (!task::any_task_live(app)) {
    if (auto guard = app.state->lifecycle_lock.try_lock()) {
      offline_if_empty_locked(app);
      return;
    }
  }
  util::spawn_detached(app.runtime->executor(), go_offline_if_empty(app), "node offline");
}

void go_offline_after_models_stopped(const core::AppHandle& app) {
  core::AppState& s = *app.state;
  node::send_deregister(app);
  ws::stop(app);
  s.node_id.set(std::nullopt);
  app.emit("node-id-changed", json::json{{"node_id", nullptr}});
  if (auto h = s.recovery_task.exchange(std::nullopt)) {
    h->abort();
    log::info(kLog, "recovery loop aborted by node offline");
  }
  engine::sync_primary_mirror(app);
  s.llama_status.set(core::LlamaStatus::stopped());
  app.emit("llama-status-changed", json::json{{"status", "stopped"}});
  if (s.engine_upgrade_deferred.exchange(false)) {
    auto h = hooks(app);
    auto task = h->run_deferred_upgrade ? h->run_deferred_upgrade(app) : engine_pkg::check_and_upgrade_engine(app);
    util::spawn_detached(app.runtime->executor(), std::move(task), "engine upgrade");
  }
}

}  // namespace orvanta::model
