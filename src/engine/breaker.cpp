// GCC 12 misreads the coroutine frames of Asio's awaitables as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "engine/breaker.hpp"

#include "engine/mediator.hpp"
#include "engine/watchdog.hpp"
#include "util/log.hpp"

namespace orvanta::engine {

namespace {
constexpr std::string_view kLog = "engine::breaker";

std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now >= then ? now - then : 0; }
}  // namespace

std::uint64_t wall_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(util::clock().system_now().time_since_epoch()).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

void note_engine_failure(const core::AppHandle& app, const InstancePtr& inst) {
  // Failures of tasks that ran on an instance since taken down or unloaded count for nothing.
  if (inst->retired.load()) return;
  const std::uint64_t now = wall_ms();
  std::uint32_t count =
      since(now, inst->last_failure_ms.load()) <= kFailureWindowMs ? inst->failure_count.load() + 1 : 1;
  if (count < kFailuresPerTrip) {
    inst->failure_count.store(count);
    inst->last_failure_ms.store(now);
    return;
  }
  inst->failure_count.store(0);
  inst->last_failure_ms.store(now);
  std::uint64_t last_trip = inst->last_trip_ms.load();
  if (last_trip != 0 && since(now, last_trip) < kMinTripDistanceMs) return;

  log::warn(kLog, "引擎连续 {} 次推理失败，触发熔断重启: model={}", kFailuresPerTrip, inst->model_id);
  mediator(app)->send_error_report(app, "engine_breaker",
                                   fmt::format("{}: 连续 {} 次引擎层错误，自动重启", inst->model_id, kFailuresPerTrip));
  util::spawn_detached(engine_executor(app), trip(app, inst), "breaker trip");
}

util::Task<void> trip(core::AppHandle app, InstancePtr inst) {
  if (inst->tripping.exchange(true)) co_return;
  struct Clear {
    EngineInstance* i;
    ~Clear() { i->tripping.store(false); }
  } clear{inst.get()};
  if (inst->retired.load()) {
    log::info(kLog, "熔断跳过：实例已停用: model={}", inst->model_id);
    co_return;
  }

  std::uint32_t n = inst->trip_count.fetch_add(1) + 1;
  inst->last_trip_ms.store(wall_ms());
  if (n > kMaxTrips) {
    log::error(kLog, "熔断累计 {} 次（历次重启后无一成功推理，确定性坏死），置 ERROR 卸载: model={}", n, inst->model_id);
    auto down = instance_down(app, inst, fmt::format("熔断累计 {} 次：引擎反复坏死", n));
    co_await std::move(down);
    co_return;
  }
  auto lifecycle = mediator(app);
  auto restart = lifecycle->hard_restart(app, inst);
  auto r = co_await std::move(restart);
  if (!r.ok()) {
    if (inst->retired.load()) {
      // Taken down or unloaded while it restarted: whoever retired it owns the rest.
      log::info(kLog, "熔断硬重启中止：实例已停用: model={} {}", inst->model_id, r.error());
      co_return;
    }
    log::error(kLog, "熔断硬重启失败，置 ERROR 卸载: model={} {}", inst->model_id, r.error());
    auto down = instance_down(app, inst, r.error());
    co_await std::move(down);
    co_return;
  }
  log::info(kLog, "熔断硬重启完成（第 {} 次）: model={}", n, inst->model_id);
}

}  // namespace orvanta::engine
