#include "node/recovery.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <variant>

#include "core/state.hpp"
#include "engine/descriptions.hpp"
#include "engine/mediator.hpp"
#include "engine/registry.hpp"
#include "engine/watchdog.hpp"
#include "node/app_local.hpp"
#include "node/messages.hpp"
#include "node/model_control.hpp"
#include "util/async.hpp"
#include "util/log.hpp"

namespace orvanta::node::recovery {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLog = "recovery";

using Ack = RegisterAck;
using AckQueue = util::UnboundedQueue<Ack>;

// A listener of the application's answers to "register" for as long as it lives.
class Subscription {
 public:
  explicit Subscription(const core::AppHandle& app) : local_(app_local(app)), q_(std::make_shared<AckQueue>()) {
    std::lock_guard g(local_->listeners_mu);
    local_->ack_listeners.push_back(q_);
  }
  ~Subscription() {
    std::lock_guard g(local_->listeners_mu);
    std::erase(local_->ack_listeners, q_);
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  const std::shared_ptr<AckQueue>& queue() const { return q_; }

 private:
  std::shared_ptr<AppLocal> local_;
  std::shared_ptr<AckQueue> q_;
};

void publish(const core::AppHandle& app, const Ack& a) {
  auto local = app_local(app);
  std::lock_guard g(local->listeners_mu);
  for (auto& q : local->ack_listeners) q->push(a);
}

bool is_restart_code(const std::string& c) {
  return c == "PROBE_EMPTY" || c == "PROBE_FAILED" || c == "PROBE_TIMEOUT" || c == "INFERENCE_FAIL_THRESHOLD";
}
bool is_terminal_code(const std::string& c) {
  return c == "CTX_TOO_SMALL" || c == "CLIENT_VERSION_OUTDATED" || c == "ENGINE_VERSION_OUTDATED";
}

void emit_progress(const core::AppHandle& app, int attempt) {
  app.emit("recovery-progress", json::json{{"attempt", attempt}, {"max", kMaxAttempts}});
}

void emit_terminal(const core::AppHandle& app, std::string_view message) {
  app.emit("recovery-failed", json::json{{"message", std::string(message)}});
}

util::Task<void> self_probe(core::AppHandle app, engine::InstancePtr inst) {
  if (!inst) co_return;
  auto models = model_control(app);
  auto op = models->run_self_probe_for(app, inst);
  co_await std::move(op);
}

util::Task<void> restart_all_instances(core::AppHandle app) {
  auto models = model_control(app);
  auto all = engine::registry_all(app);
  for (auto& i : all) i->probe_failed = true;
  for (auto& inst : all) {
    if (!engine::describe(inst->engine_type).slot_sized) {
      log::info(kLog, "admin force offline: resetting task-state engine, model={}", inst->model_id);
      if (inst->gate) inst->gate->pause();
      auto d = models->drain_instance(app, inst);
      co_await std::move(d);
      inst->failure_count = 0;
      inst->trip_count = 0;
      if (inst->gate) inst->gate->resume();
    } else {
      log::info(kLog, "admin force offline: hard restarting llama instance, model={}", inst->model_id);
      auto lifecycle = engine::mediator(app);
      auto r = lifecycle->hard_restart(app, inst);
      Status<> st = co_await std::move(r);
      if (!st.ok()) {
        log::warn(kLog, "admin force offline: llama hard restart failed, model={}, error={}", inst->model_id,
                  st.error());
        auto down = engine::instance_down(app, inst, "admin 重考硬重启失败: " + st.error());
        co_await std::move(down);
        continue;
      }
    }
    auto p = self_probe(app, inst);
    co_await std::move(p);
  }
}

// Soft restart of the primary slot-sized instance for the current mode. False when the attempt must
// end the recovery (no primary model left).
util::Task<bool> restart_engine_step(core::AppHandle app, int attempt, const std::string& code) {
  auto models = model_control(app);
  auto mode = app.state->concurrency_mode.get();
  std::optional<PrimarySlotSizedStartup> startup = models->primary_slot_sized_startup_for_mode(app, mode);
  if (!startup) {
    log::warn(kLog, "recovery attempt {}: engine restart skipped (no startup context)", attempt);
  } else {
    log::info(kLog, "recovery attempt {}: restarting engine, code={}", attempt, code);
    if (auto inst = engine::registry_get(app, startup->model_id)) {
      // The restart sizes the instance itself in its turn: a mode switch may run before that.
      auto r = models->soft_restart_in_current_mode(app, inst);
      auto st = co_await std::move(r);
      // A failed start takes the instance down itself; what is left is a restart that did not
      // run at all.
      if (!st.ok()) log::warn(kLog, "recovery attempt {}: engine restart not run: {}", attempt, st.error());
    }
  }
  if (!app.state->primary_model.get()) {
    log::info(kLog, "recovery terminal at attempt {}: engine restart failed", attempt);
    co_return false;
  }
  auto p = self_probe(app, engine::primary_slot_sized(app));
  co_await std::move(p);
  co_return true;
}

util::Task<void> recovery_loop(core::AppHandle app, std::string code) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Start only after start_recovery has recorded the handle and released its lock (a spawn can
  // begin running the task at once on the calling thread).
  auto yield = asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_await std::move(yield);
  core::AppState& s = *app.state;
  std::optional<std::string> terminal;
  bool accepted = false;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    if (s.link_stop_requested.get()) {
      log::info(kLog, "recovery aborted: user stopping node");
      terminal = "已停止共享，自动恢复退出";
      break;
    }
    if (!s.primary_model.get() && engine::registry_all(app).empty()) {
      log::info(kLog, "recovery aborted: no loaded engine (user stopped or engine_down cleared)");
      terminal = "自动恢复退出：模型未加载，请手动开始共享";
      break;
    }
    emit_progress(app, attempt);
    if (code == "ADMIN_FORCE_OFFLINE") {
      auto op = restart_all_instances(app);
      co_await std::move(op);
    } else if (is_restart_code(code)) {
      auto op = restart_engine_step(app, attempt, code);
      bool go_on = co_await std::move(op);
      if (!go_on) {
        terminal = "自动恢复未成功：引擎重启失败，请手动重启客户端";
        break;
      }
    }

    // Listen before "register" goes out, so an early answer is not missed.
    Subscription sub(app);
    send_register(app);
    log::info(kLog, "recovery attempt {}: REGISTER sent, waiting ack", attempt);
    auto pop = sub.queue()->pop();
    auto timer = util::sleep_for(kAckWait);
    auto got = co_await (std::move(pop) || std::move(timer));
    std::optional<Ack> ack;
    if (got.index() == 0) ack = std::get<0>(got);
    if (!ack) {
      log::warn(kLog, "recovery attempt {}: no ack in {}s, treating as failed attempt", attempt, kAckWait.count());
    } else if (ack->success) {
      log::info(kLog, "recovery succeeded at attempt {}", attempt);
      accepted = true;
      break;
    } else if (is_terminal_code(ack->code)) {
      log::info(kLog, "recovery terminal at attempt {}: code={}", attempt, ack->code);
      terminal = "自动恢复未成功：需升级客户端/引擎后重试";
      break;
    } else {
      log::info(kLog, "recovery attempt {} rejected: code={}", attempt, ack->code);
      code = ack->code;
    }
    if (attempt < kMaxAttempts) {
      auto pause = util::sleep_for(kPauses[std::min(attempt - 1, 4)]);
      co_await std::move(pause);
    } else {
      log::warn(kLog, "recovery exhausted after {} attempts, code={}", kMaxAttempts, code);
      terminal = "自动恢复未成功，需手动处理";
    }
  }
  if (terminal && !accepted) emit_terminal(app, *terminal);
  s.recovery_task.set(std::nullopt);
}

}  // namespace

void start_recovery(const core::AppHandle& app, const std::string& code) {
  core::AppState& s = *app.state;
  std::lock_guard g(s.recovery_task.mutex());
  auto& slot = s.recovery_task.unsafe_ref();
  if (slot) {
    log::info(kLog, "recovery already running, duplicate node_evicted ignored, code={}", code);
    return;
  }
  util::Executor ex = app.runtime ? app.runtime->executor() : util::Runtime::current().executor();
  slot = util::spawn_task(ex, recovery_loop(app, code), "recovery");
  log::info(kLog, "node recovery started, evictCode={}, maxAttempts={}", code, kMaxAttempts);
}

void on_register_result(const core::AppHandle& app, bool success, const std::string& code) {
  if (!app.state->recovery_task.get()) return;
  app.emit("recovery-register-acked", json::json{{"success", success}, {"code", code}});
  publish(app, Ack{success, code});
}

void abort_recovery(const core::AppHandle& app) {
  if (auto h = app.state->recovery_task.exchange(std::nullopt)) h->abort();
}

}  // namespace orvanta::node::recovery
