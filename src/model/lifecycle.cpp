// Loading and unloading models.
// GCC 12 reports a mismatched delete for Asio's coroutine frames once they are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "model/lifecycle.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <mutex>
#include <utility>

#include "auth/launch_config.hpp"
#include "auth/remote_config.hpp"
#include "core/state.hpp"
#include "engine/descriptions.hpp"
#include "engine/engine_log.hpp"
#include "engine/port_reclaim.hpp"
#include "engine/ports.hpp"
#include "engine/registry.hpp"
#include "engine/watchdog.hpp"
#include "model/app_local.hpp"
#include "model/external_load.hpp"
#include "model/hooks.hpp"
#include "model/offline.hpp"
#include "model/restart.hpp"
#include "model/self_probe.hpp"
#include "model/startup.hpp"
#include "model/vram_precheck.hpp"
#include "node/loaded_report.hpp"
#include "node/messages.hpp"
#include "util/log.hpp"
#include "ws/link.hpp"

namespace orvanta::model {

namespace {

constexpr std::string_view kLog = "model";

// --- One load or unload per model at a time ---------------------------------------------------

// A place in the model's queue of loads and unloads; the entry goes when its last user leaves.
class OpTicket {
 public:
  OpTicket() = default;
  OpTicket(const OpTicket&) = delete;
  OpTicket& operator=(const OpTicket&) = delete;
  OpTicket(OpTicket&& o) noexcept
      : local_(std::move(o.local_)), model_id_(std::move(o.model_id_)), ops_(std::move(o.ops_)), load_(o.load_),
        guard_(std::move(o.guard_)) {}
  ~OpTicket() { leave(); }

  // A load is refused (false) while another load of the model is under way.
  static std::optional<OpTicket> enter(const core::AppHandle& app, const std::string& model_id, bool load) {
    OpTicket t;
    t.local_ = app_local(app);
    t.model_id_ = model_id;
    t.load_ = load;
    std::lock_guard g(t.local_->ops_mu);
    auto& slot = t.local_->ops[model_id];
    if (!slot) slot = std::make_shared<ModelOps>();
    if (load && slot->loads > 0) return std::nullopt;
    if (load) slot->loads += 1;
    slot->users += 1;
    t.ops_ = slot;
    return std::optional<OpTicket>(std::move(t));
  }

  util::Task<void> wait_turn() {
    auto lk = ops_->mu.lock();
    guard_ = co_await std::move(lk);
  }

 private:
  void leave() {
    if (!ops_) return;
    guard_ = util::AsyncMutex::Guard();
    std::lock_guard g(local_->ops_mu);
    if (load_) ops_->loads -= 1;
    ops_->users -= 1;
    if (ops_->users == 0) local_->ops.erase(model_id_);
    ops_.reset();
  }

  std::shared_ptr<AppLocal> local_;
  std::string model_id_;
  std::shared_ptr<ModelOps> ops_;
  bool load_ = false;
  util::AsyncMutex::Guard guard_;
};

// --- Helpers -------------------------------------------------------------------------------------


void emit_model_status(const core::AppHandle& app, const std::string& model_id, const std::string& status) {
  app.emit("model-status-changed", json::json{{"model", model_id}, {"status", status}});
}

// What a failed engine start tells the platform and the page.
void announce_start_failure(const core::AppHandle& app, const std::string& model_id, engine::EngineType type,
                            const std::string& text) {
  node::send_error_report(app, "engine_start_failed", text);
  app.emit("model-status-changed", json::json{{"model", model_id}, {"status", "error"}, {"message", text}});
  if (engine::describe(type).slot_sized) {
    app.state->llama_status.set(core::LlamaStatus::failed(text));
    app.emit("llama-status-changed", json::json{{"status", "error"}, {"message", text}});
  }
}

struct BuildValues {
  std::uint32_t np = 1;
  std::uint32_t gate = 1;
  double seed = 0.0;
  double ema = 0.0;
  double t_idle = 0.0;
  double t_full = 0.0;
};

Result<engine::InstancePtr> build_on(const core::AppHandle& app, const std::string& model_id, engine::EngineType type,
                                     std::uint16_t port, const std::vector<engine::ModelFileSpec>& files,
                                     const BuildValues& v) {
  return engine::build_instance(app, {.model_id = model_id,
                                      .engine_type = type,
                                      .port = port,
                                      .files = files,
                                      .launch_concurrency = v.np,
                                      .effective_concurrency = v.gate,
                                      .seed_tok_s = v.seed,
                                      .ema_alpha = v.ema,
                                      .t_idle = v.t_idle,
                                      .t_full = v.t_full});
}

// Starts the instance's engine; the process lock is held across the start and its readiness wait.
util::Task<Status<>> start_engine(core::AppHandle app, engine::InstancePtr inst, engine::LaunchSpec launch_spec) {
  auto lk = inst->process->lock();
  auto guard = co_await std::move(lk);
  auto st = guard->start(app, launch_spec);
  auto r = co_await std::move(st);
  co_return r;
}

// How a failed start left the instance's engine: gone (it never came up, or exited), and whether
// the kernel killed it for want of memory.
struct EngineEnd {
  bool gone = false;
  bool memory_kill = false;
};
util::Task<EngineEnd> engine_end(engine::InstancePtr inst) {
  auto lk = inst->process->lock();
  auto guard = co_await std::move(lk);
  const auto st = guard->child_status();
  EngineEnd end{.gone = !st || *st != engine::ChildStatus::Running};
  if (const auto& child = guard->child())
    if (const auto info = child->exit_info()) end.memory_kill = info->memory_kill;
  co_return end;
}

// True while the instance is the registered, unretired one of its model.
bool still_own(const core::AppHandle& app, const engine::InstancePtr& inst) {
  return !inst->retired.load() && engine::registry_get(app, inst->model_id) == inst;
}

// The end of a load whose instance was retired or replaced after its registration: whatever
// retired it owns the reports; the engine is stopped here too, in case nothing else will.
util::Task<Status<>> load_overtaken(engine::InstancePtr inst) {
  engine::retire_instance(*inst);
  {
    auto lk = inst->process->lock();
    auto guard = co_await std::move(lk);
    auto st = guard->stop();
    co_await std::move(st);
  }
  log::warn(kLog, "加载未完成，实例已被停止或替换: model={}", inst->model_id);
  co_return err_text(fmt::format("模型 {} 在加载完成前已被停止", inst->model_id));
}

// --- The steps of a load -------------------------------------------------------------------------

// What the start-up numbers give the instance, and the concurrency mode they were computed for
// (llama only).
struct LoadSizing {
  BuildValues values;
  std::optional<inference::ConcurrencyMode> mode;
};

// The engine type of a load that may start: logged in, a known engine type.
Result<engine::EngineType> check_load_preconditions(const core::AppHandle& app, const std::string& engine_type) {
  if (!app.state->node_token.get()) return err_text("未登录，无 Node Token");
  auto type = engine::EngineType::from_value(engine_type);
  if (!type) return err_text("未知引擎类型: " + engine_type);
  return *type;
}

// A fresh GPU detection, stored and logged.
util::Task<gpu::GpuInfo> detect_gpu_for_load(core::AppHandle app) {
  auto job = util::run_blocking([app] { return detect_gpu(app); });
  gpu::GpuInfo gpu = co_await std::move(job);
  app.state->gpu_info.set(gpu);
  log::info(kLog, "GPU detected: {} total={}MB available={}MB backend={}", gpu.model, gpu.vramMb, gpu.vramAvailableMb,
            gpu::label(gpu.backend));
  co_return gpu;
}

// Free video memory for the model, then the remote configuration when the link has not fetched it.
util::Task<Status<>> check_vram_and_fetch_config(core::AppHandle app, engine::EngineType type, std::string model_id,
                                                 gpu::GpuInfo gpu, bool link_was_up) {
  if (auto pre = vram_precheck::precheck_vram(app, type, model_id, gpu); !pre.ok()) co_return err_text(pre.error());
  if (!link_was_up) {
    auto op = auth::fetch_and_cache_config(app);
    auto r = co_await std::move(op);
    if (!r.ok()) co_return err_text(r.error());
  }
  co_return Status<>{};
}

// The port of a load, given back when the load ends before an instance claims it.
struct PortRelease {
  std::uint16_t port;
  ~PortRelease() {
    if (port) engine::release_port(port);
  }
};

// The record's step right after a port was allocated for the load.
util::Task<void> step_after_port(core::AppHandle app, std::string model_id, std::uint16_t port) {
  if (auto h = hooks(app); h->load.after_port) {
    auto op = h->load.after_port(model_id, port);
    co_await std::move(op);
  }
}

// The launch configuration of the model and, for llama, its start-up numbers.
util::Task<Result<LoadSizing>> size_load(core::AppHandle app, std::string model_id, engine::EngineType type,
                                         std::vector<engine::ModelFileSpec> files, gpu::GpuInfo gpu) {
  {
    auto op = auth::ensure_model_launch_params(app, model_id);
    auto r = co_await std::move(op);
    if (!r.ok()) co_return err_text(r.error());
  }
  const inference::ModelLaunchParams params = auth::cached_model_launch_params(app, model_id);
  LoadSizing out;
  out.values.ema = app.state->concurrency_limits.get().emaAlpha;
  if (engine::describe(type).slot_sized) {
    auto job = util::run_blocking([app, model_id, files, gpu, params] {
      return slot_sized_startup_params(app, model_id, files, gpu, params);
    });
    auto st = co_await std::move(job);
    if (!st.ok()) co_return err_text(st.error());
    out.values.np = st->np;
    out.values.gate = st->gate;
    out.values.seed = st->seed;
    out.mode = st->mode;
    out.values.t_idle = params.tIdle;
    out.values.t_full = params.tFull;
  }
  co_return out;
}

void announce_starting(const core::AppHandle& app, const std::string& model_id, engine::EngineType type) {
  emit_model_status(app, model_id, "starting");
  if (engine::describe(type).slot_sized) {
    app.state->llama_status.set(core::LlamaStatus::starting());
    app.emit("llama-status-changed", json::json{{"status", "starting"}});
  }
}

// A crispasr or sd instance: its engine runs per request, so it is registered once its files
// are in place.
Status<> register_task_scoped(const core::AppHandle& app, const engine::InstancePtr& inst, engine::EngineType type) {
  const std::string& model_id = inst->model_id;
  const bool ready = engine::artifacts_ready(app, *inst);
  if (!ready) {
    std::string text = std::string(type.display_name()) + " 工件不齐备（模型三件套/引擎二进制缺一），请先完成模型与引擎安装";
    node::send_error_report(app, "engine_start_failed", text);
    app.emit("model-status-changed", json::json{{"model", model_id}, {"status", "error"}, {"message", text}});
    engine::retire_instance(*inst);
    return err_text(std::move(text));
  }
  if (auto ins = engine::registry_insert(app, inst); !ins.ok()) {
    engine::retire_instance(*inst);
    return err_text(ins.error());
  }
  external_load::apply_current_pause(app, *inst->gate);
  engine::sync_primary_mirror(app);
  log::info(kLog, "model loaded (task-scoped cli): {} engine={}", model_id, type.as_str());
  emit_model_status(app, model_id, "loaded");
  return Status<>{};
}

// After a failed first start: an instance of the model on a fresh port when the engine is gone
// and its port was taken by someone else (the engine's log says it could not bind, or another
// program accepts connections on it now); none otherwise. An early death alone tells no clash:
// the closed ends of the engine's own connections keep its port from a plain bind for a minute,
// and an engine the kernel killed for want of memory would only be killed again.
util::Task<std::optional<engine::InstancePtr>> rebuild_on_fresh_port(core::AppHandle app, engine::InstancePtr inst,
                                                                     engine::EngineType type, BuildValues v,
                                                                     std::filesystem::path engine_log,
                                                                     std::uintmax_t log_from) {
  auto end_op = engine_end(inst);
  const EngineEnd end = co_await std::move(end_op);
  if (!end.gone || end.memory_kill) co_return std::nullopt;
  if (!engine::log_tells_bind_failure(engine_log, log_from) && !engine::port_occupied(inst->port)) co_return std::nullopt;
  const std::uint16_t fresh = engine::alloc_port();
  if (fresh == 0) co_return std::nullopt;
  auto step = step_after_port(app, inst->model_id, fresh);
  co_await std::move(step);
  auto rebuilt = build_on(app, inst->model_id, type, fresh, inst->files, v);
  if (!rebuilt.ok()) {
    engine::release_port(fresh);
    co_return std::nullopt;
  }
  log::warn(kLog, "引擎端口 {} 被占用，改用端口 {} 重新启动: model={}", inst->port, fresh, inst->model_id);
  engine::retire_instance(*inst);
  co_return std::move(rebuilt).value();
}

// Starts the engine of a resident instance (llama, the speech and OCR sidecars). A port can be
// taken by another program between its allocation and the engine's bind: then the load moves to
// a fresh port once. Gives the instance whose engine runs; a failure is announced and its
// instance retired.
util::Task<Result<engine::InstancePtr>> start_resident_engine(core::AppHandle app, engine::InstancePtr inst,
                                                              engine::EngineType type, BuildValues v) {
  const std::string model_id = inst->model_id;
  for (int attempt = 0;; ++attempt) {
    auto launch_spec = build_launch_spec_for(app, type, model_id, inst->files, inst->port, v.np);
    if (!launch_spec.ok()) {
      announce_start_failure(app, model_id, type, launch_spec.error());
      engine::retire_instance(*inst);
      co_return err_text(launch_spec.error());
    }
    engine::name_asked_model(launch_spec.value(), model_id);
    // Read back after a failed start; where the data folder is refused, nothing is read there.
    const std::filesystem::path engine_log = engine::engine_log_path(app, launch_spec->log_file).value_or(std::filesystem::path{});
    const std::uintmax_t log_from = engine::file_size_or_zero(engine_log);
    auto op = start_engine(app, inst, std::move(launch_spec).value());
    auto started = co_await std::move(op);
    if (started.ok()) co_return inst;
    if (attempt == 0) {
      auto moved_op = rebuild_on_fresh_port(app, inst, type, v, engine_log, log_from);
      if (auto moved = co_await std::move(moved_op)) {
        inst = std::move(*moved);
        continue;
      }
    }
    announce_start_failure(app, model_id, type, started.error());
    engine::retire_instance(*inst);
    co_return err_text(started.error());
  }
}

// Registers a resident instance whose engine runs, with its watchdog, and brings it to the
// current concurrency mode when a switch came after its sizing.
util::Task<Status<>> register_resident(core::AppHandle app, engine::InstancePtr inst, engine::EngineType type,
                                       LoadSizing sizing) {
  const std::string model_id = inst->model_id;
  if (auto h = hooks(app); h->load.before_register) {
    auto op = h->load.before_register(model_id);
    co_await std::move(op);
  }
  if (auto ins = engine::registry_insert(app, inst); !ins.ok()) {
    engine::retire_instance(*inst);
    co_return err_text(ins.error());
  }
  // A node paused for external GPU load admits nothing on a model loaded meanwhile either. Read
  // after the registration: a resume from here on visits this instance, one before has cleared
  // the flag.
  external_load::apply_current_pause(app, *inst->gate);
  engine::spawn_instance_watchdog(app, inst);
  if (auto h = hooks(app); h->load.after_register) {
    auto op = h->load.after_register(model_id);
    co_await std::move(op);
  }
  // A mode switch that came after the sizing did not see this instance (it visits registered
  // ones only): the instance is brought to the current mode now. A switch after the
  // registration visits it itself; the two take the instance's restart turn one after the
  // other, and the second finds nothing left to change.
  if (sizing.mode && app.state->concurrency_mode.get() != *sizing.mode) {
    log::info(kLog, "加载期间挂机模式已切换，按当前模式重新定并发: model={}", model_id);
    auto op = apply_current_mode(app, inst);
    co_await std::move(op);
  }
  engine::sync_primary_mirror(app);
  log::info(kLog, "model loaded: {} engine={} port={} -np/gate={}", model_id, type.as_str(), inst->port,
            sizing.values.gate);
  emit_model_status(app, model_id, "loaded");
  co_return Status<>{};
}

void ensure_external_load_monitor(const core::AppHandle& app) {
  auto handle = app.state->external_load_task.get();
  if (!handle || handle->is_finished()) external_load::spawn_external_load_monitor(app);
}

// How long a failed self-probe waits for the engine's exit to show: a dying engine's sockets
// close (and fail the probe) a moment before its exit can be seen.
constexpr std::chrono::milliseconds kExitGrace{500};

// A self-probe that failed because the engine died under it: the load fails (the watchdog takes
// the instance down). A probe that failed against an engine still running leaves the load
// standing, out of the pool.
util::Task<Status<>> check_engine_outlived_probe(engine::InstancePtr inst) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!inst->probe_failed.load() || !inst->process) co_return Status<>{};
  const auto child = inst->process->child_of(inst->generation->load());
  if (!child) co_return Status<>{};
  if (child->try_status() == engine::ChildStatus::Running) {
    auto race = child->wait() || util::sleep_for(kExitGrace);
    auto woke = co_await std::move(race);
    if (woke.index() == 1) co_return Status<>{};
  }
  log::warn(kLog, "engine exited during the self-probe, the load fails: model={}", inst->model_id);
  co_return err_text(fmt::format("模型 {} 自检时引擎进程已退出", inst->model_id));
}

// Over a link that was up and was not stopped since: the self-probe, then "loaded" unless the
// probe failed, and a heartbeat.
util::Task<Status<>> report_over_running_link(core::AppHandle app, engine::InstancePtr inst) {
  auto probe = self_probe::run_self_probe_for(app, inst);
  co_await std::move(probe);
  if (!still_own(app, inst)) {
    auto op = load_overtaken(inst);
    co_return co_await std::move(op);
  }
  {
    auto check = check_engine_outlived_probe(inst);
    auto st = co_await std::move(check);
    if (!st.ok()) co_return st;
  }
  if (inst->probe_failed.load())
    log::warn(kLog, "自检失败不上报 loaded，模型不入池: model={}", inst->model_id);
  else
    node::send_model_status(app, inst->model_id, "loaded");
  node::send_heartbeat(app);
  co_return Status<>{};
}

// Runs `step` under the lifecycle lock while the instance is still this load's own; otherwise
// the load ends as overtaken (outside the lock), and its result is given.
util::Task<std::optional<Status<>>> while_own_under_lifecycle_lock(core::AppHandle app, engine::InstancePtr inst,
                                                                   std::function<void()> step) {
  {
    auto lk = app.state->lifecycle_lock.lock();
    auto guard = co_await std::move(lk);
    if (still_own(app, inst)) {
      step();
      co_return std::nullopt;
    }
  }
  auto op = load_overtaken(inst);
  co_return co_await std::move(op);
}

// Without a running link: the self-probe, then the link started under the lifecycle lock; when it
// was running already, "loaded" goes out once it is connected.
util::Task<Status<>> start_link_after_load(core::AppHandle app, engine::InstancePtr inst) {
  core::AppState& s = *app.state;
  auto probe = self_probe::run_self_probe_for(app, inst);
  co_await std::move(probe);
  {
    auto check = check_engine_outlived_probe(inst);
    auto st = co_await std::move(check);
    if (!st.ok()) co_return st;
  }
  bool started = false;
  auto locked = while_own_under_lifecycle_lock(app, inst, [&] {
    s.link_stop_requested.set(false);
    started = ws::start(app);
  });
  if (auto overtaken = co_await std::move(locked)) co_return std::move(*overtaken);
  if (!started) {
    auto report = node::report_loaded_when_connected(app, inst->model_id);
    co_await std::move(report);
  }
  co_return Status<>{};
}

// Online. The link-stop flag is read under the lifecycle lock, after the registration, so a
// concurrent going-offline either sees this instance or has already stopped the link. The
// instance must still be this load's own: a stop of the node (or a take-down) that landed after
// the registration retired it, and then the load fails and leaves the link as it is.
util::Task<Status<>> go_online_after_load(core::AppHandle app, engine::InstancePtr inst, bool link_was_up) {
  core::AppState& s = *app.state;
  bool link_stopped = false;
  auto locked = while_own_under_lifecycle_lock(app, inst, [&] { link_stopped = s.link_stop_requested.get(); });
  if (auto overtaken = co_await std::move(locked)) co_return std::move(*overtaken);
  if (link_was_up && !link_stopped) {
    auto op = report_over_running_link(app, inst);
    co_return co_await std::move(op);
  }
  auto op = start_link_after_load(app, inst);
  co_return co_await std::move(op);
}

}  // namespace

std::size_t model_ops_in_flight(const core::AppHandle& app, const std::string& model_id) {
  auto local = app_local(app);
  std::lock_guard g(local->ops_mu);
  auto it = local->ops.find(model_id);
  return it == local->ops.end() ? 0 : it->second->users;
}

util::Task<std::shared_ptr<void>> take_every_model_turn(core::AppHandle app) {
  std::set<std::string> ids;
  for (const auto& inst : engine::registry_all(app)) ids.insert(inst->model_id);
  {
    auto local = app_local(app);
    std::lock_guard g(local->ops_mu);
    for (const auto& entry : local->ops) ids.insert(entry.first);
  }
  // Always in model id order, so two holders of several turns never wait for each other.
  auto tickets = std::make_shared<std::vector<OpTicket>>();
  tickets->reserve(ids.size());
  for (const auto& id : ids) {
    auto ticket = OpTicket::enter(app, id, false);
    auto turn = ticket->wait_turn();
    co_await std::move(turn);
    tickets->push_back(std::move(*ticket));
  }
  co_return std::shared_ptr<void>(std::move(tickets));
}


util::Task<Status<>> load_model(core::AppHandle app, std::string model_id, std::vector<engine::ModelFileSpec> files,
                                std::string engine_type) {
  core::AppState& s = *app.state;
  auto checked = check_load_preconditions(app, engine_type);
  if (!checked.ok()) co_return err_text(checked.error());
  const engine::EngineType type = checked.value();

  // Loads and unloads of one model take turns; a second load while one runs is a duplicate.
  auto ticket = OpTicket::enter(app, model_id, true);
  if (!ticket) co_return err_text("模型已加载，请先卸载");
  {
    auto turn = ticket->wait_turn();
    co_await std::move(turn);
  }
  if (engine::registry_get(app, model_id)) co_return err_text("模型已加载，请先卸载");

  // Whether the link is up decides the configuration fetch and how the model goes online.
  const bool link_was_up = s.ws_status.get() == core::WsStatus::Connected;
  auto detect_op = detect_gpu_for_load(app);
  const gpu::GpuInfo gpu = co_await std::move(detect_op);
  {
    auto op = check_vram_and_fetch_config(app, type, model_id, gpu, link_was_up);
    auto st = co_await std::move(op);
    if (!st.ok()) co_return st;
  }

  std::uint16_t port = engine::alloc_port();
  if (port == 0) co_return err_text("无可用本地端口");
  PortRelease port_release{port};
  {
    auto step = step_after_port(app, model_id, port);
    co_await std::move(step);
  }
  auto sizing_op = size_load(app, model_id, type, files, gpu);
  auto sizing = co_await std::move(sizing_op);
  if (!sizing.ok()) co_return err_text(sizing.error());

  // The instance, not registered yet.
  auto built = build_on(app, model_id, type, port, files, sizing->values);
  if (!built.ok()) co_return err_text(built.error());
  engine::InstancePtr inst = std::move(built).value();
  port_release.port = 0;  // claimed by the instance now

  announce_starting(app, model_id, type);
  if (engine::describe(type).run.residency == engine::RunDescription::Residency::PerRequest) {
    if (auto st = register_task_scoped(app, inst, type); !st.ok()) co_return st;
  } else {
    auto start_op = start_resident_engine(app, inst, type, sizing->values);
    auto running = co_await std::move(start_op);
    if (!running.ok()) co_return err_text(running.error());
    inst = std::move(running).value();
    auto reg_op = register_resident(app, inst, type, sizing.value());
    auto st = co_await std::move(reg_op);
    if (!st.ok()) co_return st;
  }

  ensure_external_load_monitor(app);
  auto online = go_online_after_load(app, inst, link_was_up);
  co_return co_await std::move(online);
}

util::Task<Status<>> unload_model(core::AppHandle app, std::string model_id) {
  auto ticket = OpTicket::enter(app, model_id, false);
  {
    auto turn = ticket->wait_turn();
    co_await std::move(turn);
  }
  auto inst = engine::registry_get(app, model_id);
  if (!inst) co_return err_text("模型未加载");
  log::info(kLog, "卸载模型: {} engine={}", model_id, inst->engine_type.as_str());

  inst->gate->pause();
  // Out of service for good: no restart, watchdog or breaker touches it from here on.
  engine::retire_instance(*inst);
  node::send_model_status(app, model_id, "unloaded");
  {
    auto d = drain_instance(app, inst);
    co_await std::move(d);
  }
  {
    auto lk = inst->process->lock();
    auto guard = co_await std::move(lk);
    auto st = guard->stop();
    co_await std::move(st);
  }
  engine::registry_remove_if_same(app, inst);
  engine::sync_primary_mirror(app);
  emit_model_status(app, model_id, "unloaded");
  {
    auto off = go_offline_if_empty(app);
    co_await std::move(off);
  }
  co_return Status<>{};
}

}  // namespace orvanta::model
