// GCC 12 misreads the coroutine frames of Asio's awaitables as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "engine/watchdog.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <optional>

#include "core/state.hpp"
#include "engine/descriptions.hpp"
#include "engine/mediator.hpp"
#include "engine/process.hpp"
#include "engine/registry.hpp"
#include "util/http.hpp"
#include "util/log.hpp"

namespace orvanta::engine {

namespace {

constexpr std::string_view kLog = "engine::watchdog";

// Takes the instance out of service for good. With `expected` set, this is the watchdog's
// verdict on the engine of that generation: it is dropped when, under the process lock, the
// generation has moved on (a restart started another engine, or an unload stopped this one)
// or the instance was retired meanwhile.
util::Task<void> take_down(core::AppHandle app, InstancePtr inst, std::string reason,
                           std::optional<std::uint64_t> expected) {
  if (expected) {
    auto lock_op = inst->process->lock();
    auto guard = co_await std::move(lock_op);
    const std::uint64_t now = inst->generation->load();
    if (now != *expected) {
      log::info(kLog, "instance watchdog exiting, engine replaced/stopped (generation {} -> {})", *expected, now);
      co_return;
    }
    if (inst->retired.load()) {
      log::info(kLog, "instance watchdog exiting, instance retired: model={}", inst->model_id);
      co_return;
    }
    if (inst->taken_down.exchange(true)) co_return;
    retire_instance(*inst);
    auto stop = guard->stop();
    co_await std::move(stop);
  } else {
    // A retired instance is already out of service (taken down, or being unloaded by its owner).
    if (inst->retired.load() || inst->taken_down.exchange(true)) co_return;
    retire_instance(*inst);
    auto lock_op = inst->process->lock();
    auto guard = co_await std::move(lock_op);
    auto stop = guard->stop();
    co_await std::move(stop);
  }
  inst->gate->pause();
  // Taken down for good: tasks still waiting at its gate are woken and fail.
  inst->gate->close();

  const std::string& model = inst->model_id;
  if (registry_get(app, model) != inst) {
    // A newer instance of the model (or none) is registered: it is not ours to report or remove.
    log::info(kLog, "instance_down: model={} 已不是登记中的实例，仅停止其进程", model);
    co_return;
  }
  auto up = mediator(app);
  up->send_model_status(app, model, "error");
  registry_remove_if_same(app, inst);
  sync_primary_mirror(app);
  app.emit("model-status-changed", json::json{{"message", reason}, {"model", model}, {"status", "error"}});
  up->send_error_report(app, "engine_down", fmt::format("{}: {}", model, reason));
  log::info(kLog, "instance_down 完成: model={} 摘池+关闸（其余实例不受影响）", model);
  up->try_node_offline_if_empty(app);
}

// One period of the watchdog: the sleep, cut short when the watched child exits. Gives the
// child's exit when it came first.
util::Task<std::optional<ExitInfo>> nap(const std::shared_ptr<ChildProcess>& child) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!child) {
    co_await util::sleep_for(kWatchdogPeriod);
    co_return std::nullopt;
  }
  auto race = util::sleep_for(kWatchdogPeriod) || child->wait();
  auto woke = co_await std::move(race);
  if (woke.index() == 1) co_return std::get<1>(woke);
  co_return std::nullopt;
}

std::string exit_for_log(const ExitInfo& info) {
  if (info.memory_kill) return fmt::format("signal {}, killed by the kernel for want of memory", info.signal);
  return info.signaled ? fmt::format("signal {}", info.signal) : fmt::format("exit code {}", info.code);
}

// What the page and the platform are told of an engine that ended by itself: what happened,
// that the model no longer shares, and how the user starts it again.
std::string exit_reason(const ExitInfo& info, inference::ConcurrencyMode mode) {
  if (info.memory_kill)
    return fmt::format("{}（{}）。{}", kMemoryKillText, info.describe(), memory_kill_advice(mode));
  return fmt::format("引擎进程意外退出（{}），该模型已停止共享。点击“加载”可重新启动", info.describe());
}

util::Task<void> watchdog_task(core::AppHandle app, InstancePtr inst) {
  const std::uint64_t g0 = inst->generation->load();
  const std::string url = fmt::format("http://localhost:{}{}", inst->port, describe(inst->engine_type).run.health_path);
  log::info(kLog, "instance watchdog spawned: model={} engine={} generation={} probe={}", inst->model_id,
            inst->engine_type.as_str(), g0, url);
  util::HttpClient& client = util::HttpClient::shared();
  // The engine of this generation: its exit is a verdict at once, without waiting for probes.
  const std::shared_ptr<ChildProcess> child = inst->process->child_of(g0);

  int failures = 0;
  for (;;) {
    auto nap_op = nap(child);
    const std::optional<ExitInfo> exited = co_await std::move(nap_op);
    if (inst->retired.load()) {
      log::info(kLog, "instance watchdog exiting, instance retired: model={}", inst->model_id);
      co_return;
    }
    std::uint64_t g = inst->generation->load();
    if (g != g0) {
      log::info(kLog, "instance watchdog exiting, engine replaced/stopped (generation {} -> {})", g0, g);
      co_return;
    }
    if (exited) {
      // Nobody stopped it (a stop advances the generation first): the engine died by itself.
      log::warn(kLog, "instance watchdog: engine process exited ({}), taking the instance down: model={}",
                exit_for_log(*exited), inst->model_id);
      auto down = take_down(app, inst, exit_reason(*exited, app.state->concurrency_mode.get()), g0);
      co_await std::move(down);
      co_return;
    }
    auto op = client.send(health_probe_request(url, kWatchdogProbeTimeout));
    auto r = co_await std::move(op);
    if (probe_alive(r)) {
      failures = 0;
      continue;
    }
    if (++failures < kWatchdogFailures) continue;
    std::string reason = fmt::format("引擎探活失败：连续 {} 次 {} 不可达", kWatchdogFailures, url);
    log::warn(kLog, "instance watchdog 判定引擎死亡: model={} {}", inst->model_id, reason);
    // The verdict holds only for the engine of generation g0; take_down checks that again once
    // it holds the process lock.
    auto down = take_down(app, inst, std::move(reason), g0);
    co_await std::move(down);
    co_return;
  }
}

}  // namespace

util::Executor engine_executor(const core::AppHandle& app) {
  if (app.runtime) return app.runtime->executor();
  return util::Runtime::current().executor();
}

void spawn_instance_watchdog(const core::AppHandle& app, InstancePtr inst) {
  util::spawn_detached(engine_executor(app), watchdog_task(app, std::move(inst)), "instance watchdog");
}

util::Task<void> instance_down(core::AppHandle app, InstancePtr inst, std::string reason) {
  auto down = take_down(std::move(app), std::move(inst), std::move(reason), std::nullopt);
  co_await std::move(down);
}

void sync_primary_mirror(const core::AppHandle& app) {
  auto p = primary_slot_sized(app);
  app.state->primary_model.set(p ? std::optional<std::string>(p->model_id) : std::nullopt);
  app.state->llama_status.set(p ? core::LlamaStatus::ready() : core::LlamaStatus::stopped());
  app.emit("llama-status-changed", json::json{{"status", p ? "ready" : "stopped"}});
  app.emit("model-status-changed", json::json{{"reload", true}});
}

}  // namespace orvanta::engine
