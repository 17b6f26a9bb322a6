#include "node/register_ack.hpp"

#include "core/state.hpp"
#include "engine/descriptions.hpp"
#include "engine/mediator.hpp"
#include "engine/port_reclaim.hpp"
#include "engine/registry.hpp"
#include "engine/watchdog.hpp"
#include "node/heartbeat.hpp"
#include "node/hooks.hpp"
#include "node/messages.hpp"
#include "node/post_register.hpp"
#include "node/recovery.hpp"
#include "node/registration.hpp"
#include "util/http.hpp"
#include "util/log.hpp"

namespace orvanta::node {

namespace {

constexpr std::string_view kLog = "node";

util::Task<void> stop_process(engine::InstancePtr inst) {
  auto lk = inst->process->lock();
  auto g = co_await std::move(lk);
  auto st = g->stop();
  co_await std::move(st);
  log::info(kLog, "探活失败的实例已停止: model={}", inst->model_id);
}

// An instance that failed the replay's health check leaves service completely: retired (its
// gate closes, so waiting tasks fail at once) and out of the registry right away, its process
// stopped on a task of its own. The stop waits for the process lock, which a start in progress
// holds up to an engine's readiness window; the link's reader must not wait for that. When this
// removal left the registry empty, the node goes offline, as after a take-down (which finds the
// instance removed here and leaves that to this path).
void stop_unhealthy(const core::AppHandle& app, const engine::InstancePtr& inst) {
  engine::retire_instance(*inst);
  if (inst->gate) inst->gate->pause();
  const bool removed = engine::registry_remove_if_same(app, inst);
  if (inst->process) util::spawn_detached(engine::engine_executor(app), stop_process(inst), "unhealthy instance stop");
  if (removed) engine::mediator(app)->try_node_offline_if_empty(app);
}

}  // namespace

util::Task<bool> engine_health_ok(engine::InstancePtr inst) {
  util::HttpRequest rq;
  rq.method = "GET";
  rq.url = "http://127.0.0.1:" + std::to_string(inst->port) +
           std::string(engine::describe(inst->engine_type).run.health_path);
  rq.no_proxy = true;
  rq.total_timeout = std::chrono::seconds(2);
  rq.max_body_bytes = 1 << 20;
  auto op = util::HttpClient::shared().send(std::move(rq));
  auto r = co_await std::move(op);
  co_return r.ok() && util::is_success(r->status());
}

namespace {

// Whether the instance is fit to be reported "loaded": a resident engine answers its health
// check, one run per request has its files.
util::Task<bool> replay_healthy(core::AppHandle app, engine::InstancePtr inst) {
  const engine::RunDescription& run = engine::describe(inst->engine_type).run;
  if (run.residency == engine::RunDescription::Residency::PerRequest) co_return engine::artifacts_ready(app, *inst);
  auto op = engine_health_ok(inst);
  co_return co_await std::move(op);
}

// The replay of the loaded instances after an accepted acknowledgement, on a task of its own:
// its health checks (up to 2 s each) never hold the link's reader. It ends where the
// registration it answers is withdrawn; each report goes out only while it stands.
util::Task<void> replay_loaded(core::AppHandle app, std::uint64_t epoch) {
  struct Ended {
    std::shared_ptr<const Hooks> h;
    ~Ended() {
      if (h->replay_running) h->replay_running(false);
    }
  } ended{hooks(app)};
  for (const auto& inst : engine::registry_all(app)) {
    if (!registration_stands(app, epoch)) break;
    if (inst->probe_failed) {
      log::warn(kLog, "未过自检（失败或重考进行中），跳过 loaded 重放（模型不入池）: model={}", inst->model_id);
      continue;
    }
    auto check = replay_healthy(app, inst);
    const bool healthy = co_await std::move(check);
    if (const auto h = hooks(app); h->before_replay_report) h->before_replay_report(inst);
    if (healthy) {
      if (!while_registration_stands(app, epoch, [&] { send_model_status(app, inst->model_id, "loaded"); })) break;
      continue;
    }
    if (!registration_stands(app, epoch)) break;
    log::warn(kLog, "引擎探活失败，不重放 loaded，上报 error 摘池: model={}", inst->model_id);
    send_model_status(app, inst->model_id, "error");
    stop_unhealthy(app, inst);
  }
  if (!registration_stands(app, epoch)) {
    log::info(kLog, "loaded replay ended: the registration it answered was withdrawn");
    co_return;
  }
  engine::sync_primary_mirror(app);
}

}  // namespace

util::Task<void> handle_register_ack(core::AppHandle app, json::Value frame) {
  const std::uint64_t answered = take_answered(app);
  bool success = json::bool_member(frame, "success");
  std::string code = json::string_member(frame, "code");
  if (!registration_stands(app, answered)) {
    log::info(kLog, "REGISTER_ACK ignored, it answers a registration withdrawn since: success={} code={}",
              success ? "true" : "false", code);
    co_return;
  }
  recovery::on_register_result(app, success, code);

  if (!success) {
    std::string message = json::string_member(frame, "message", "unknown");
    std::string detail = json::string_member(frame, "detail");
    log::warn(kLog, "REGISTER failed: code={} detail={} message={}", code, detail, message);
    json::json p = json::json::object();
    p["message"] = message;
    p["code"] = code;
    p["detail"] = detail;
    app.emit("register-rejected", p);
    co_return;
  }

  std::int64_t node_id = json::i64_member(frame, "nodeId");
  // The node id is stored only while the registration stands: a withdrawal (going offline
  // clears the node id) comes wholly before or wholly after. The heartbeat that follows ends by
  // itself once the node id is gone.
  const bool stored = while_registration_stands(app, answered, [&] {
    app.state->node_id.set(node_id);
    log::info(kLog, "REGISTER_ACK: nodeId={}", node_id);
    app.emit("node-id-changed", json::json{{"node_id", node_id}});
  });
  if (!stored) {
    log::info(kLog, "REGISTER_ACK ignored, its registration was withdrawn while it was handled");
    co_return;
  }
  start_heartbeat(app);
  if (!registration_stands(app, answered)) co_return;
  engine::flush_pending_reports(app);
  spawn_post_register(app);
  util::Runtime& rt = app.runtime ? *app.runtime : util::Runtime::current();
  if (const auto h = hooks(app); h->replay_running) h->replay_running(true);
  util::spawn_detached(rt.executor(), replay_loaded(app, answered), "loaded replay");
}

void handle_node_evicted(const core::AppHandle& app, const json::Value& frame) {
  std::string message = json::string_member(frame, "message", "unknown");
  std::string code = json::string_member(frame, "code");
  std::string detail = json::string_member(frame, "detail");
  log::warn(kLog, "NODE_EVICTED: code={} detail={} message={}", code, detail, message);
  json::json p = json::json::object();
  p["message"] = message;
  p["code"] = code;
  p["detail"] = detail;
  app.emit("node-evicted", p);
  recovery::start_recovery(app, code);
}

void handle_model_probe_ack(const core::AppHandle& app, const json::Value& frame) {
  std::string model = json::string_member(frame, "model");
  bool passed = json::bool_member(frame, "passed");
  std::string message = json::string_member(frame, "message");
  std::string code = json::string_member(frame, "code");
  std::string detail = json::string_member(frame, "detail");
  log::info(kLog, "MODEL_PROBE_ACK: model={} passed={} code={} detail={}", model, passed ? "true" : "false", code,
            detail);
  json::json p = json::json::object();
  p["model"] = model;
  p["passed"] = passed;
  p["message"] = message;
  p["code"] = code;
  p["detail"] = detail;
  app.emit("model-probe-ack", p);
}

}  // namespace orvanta::node
