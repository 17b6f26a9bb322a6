#pragma once
// AppState: the one record of an application's state. Each field sits behind its own lock; there is
// no lock over the whole record. Hold a field's lock only to copy, store or swap its value,
// never across a wait.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "core/config.hpp"
#include "core/gpu_types.hpp"
#include "core/sizing_types.hpp"
#include "util/async.hpp"

namespace orvanta::engine {
struct EngineInstance;
struct Hooks;
class Mediator;
}
namespace orvanta::node {
struct Hooks;
struct AppLocal;
class ModelControl;
}
namespace orvanta::model {
struct Hooks;
struct AppLocal;
}
namespace orvanta::engine_pkg {
struct AppLocal;
}
namespace orvanta::task {
struct Hooks;
}
namespace orvanta::inference {
class MemoryBudget;
}
namespace orvanta::ws {
class Routes;
struct AppLocal;
}

namespace orvanta::core {

// A value behind its own mutex.
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T v) : v_(std::move(v)) {}
  T get() const {
    std::lock_guard g(mu_);
    return v_;
  }
  void set(T v) {
    std::lock_guard g(mu_);
    v_ = std::move(v);
  }
  T exchange(T v) {
    std::lock_guard g(mu_);
    return std::exchange(v_, std::move(v));
  }
  // Runs f(value&) under the lock and returns its result.
  template <class F>
  auto with(F&& f) -> decltype(f(std::declval<T&>())) {
    std::lock_guard g(mu_);
    return f(v_);
  }
  template <class F>
  auto with(F&& f) const -> decltype(f(std::declval<const T&>())) {
    std::lock_guard g(mu_);
    return f(v_);
  }
  std::mutex& mutex() const { return mu_; }
  T& unsafe_ref() { return v_; }  // only while holding mutex()

 private:
  mutable std::mutex mu_;
  T v_{};
};

// State of the primary llama engine as the page sees it.
struct LlamaStatus {
  enum class Kind { Stopped, Starting, Ready, Error };
  Kind kind = Kind::Stopped;
  std::string error;  // Error only
  static LlamaStatus stopped() { return {}; }
  static LlamaStatus starting() { return {Kind::Starting, {}}; }
  static LlamaStatus ready() { return {Kind::Ready, {}}; }
  static LlamaStatus failed(std::string text) { return {Kind::Error, std::move(text)}; }
  std::string_view text() const;  // "stopped", "starting", "ready", "error"
  bool operator==(const LlamaStatus&) const = default;
};

enum class WsStatus { Disconnected, Connecting, Connected };
std::string_view to_string(WsStatus s);  // "disconnected", "connecting", "connected"

struct SelfProbeResult {
  std::uint64_t firstTokenMs = 0;
  double tokPerSec = 0;
  bool ok = false;
};

// The executions of one task id queued or running here, and how many of them still owe the
// platform their result (the others have had it sent).
struct LiveTaskCount {
  std::uint32_t live = 0;
  std::uint32_t owed = 0;
  std::uint64_t held_bytes = 0;  // what the id's first task holds, for the log of a repeated frame
  bool operator==(const LiveTaskCount&) const = default;
};

// What a running model download is asked to do.
enum class DownloadSignal : std::uint8_t { Run, Pause, Cancel };

// Control of one running model download.
struct DownloadTaskControl {
  std::shared_ptr<std::atomic<DownloadSignal>> signal = std::make_shared<std::atomic<DownloadSignal>>(DownloadSignal::Run);
};

using ConcurrencyMode = inference::ConcurrencyMode;
using ConcurrencyLimits = inference::ConcurrencyLimits;
using WsSender = std::shared_ptr<util::UnboundedQueue<std::string>>;

struct AppState {
  Locked<Config> config;
  Locked<ConfigSaveState> config_save;
  Locked<std::optional<std::string>> access_token;
  Locked<std::optional<std::string>> node_token;
  Locked<std::optional<std::string>> refresh_token;
  Locked<LlamaStatus> llama_status;
  Locked<std::optional<std::string>> primary_model;
  Locked<std::optional<std::string>> machine_id;
  Locked<std::optional<SelfProbeResult>> last_self_probe;
  Locked<std::optional<WsSender>> ws_sender;
  Locked<ConcurrencyLimits> concurrency_limits;
  Locked<std::uint64_t> heartbeat_interval_sec{10};
  Locked<std::uint64_t> metric_interval_sec{30};
  Locked<std::optional<util::TaskHandle>> heartbeat_task;
  Locked<std::optional<util::TaskHandle>> recovery_task;
  Locked<std::optional<util::TaskHandle>> external_load_task;
  Locked<std::optional<util::TaskHandle>> link_task;
  util::AsyncSemaphore refresh_lock{1};
  Locked<std::optional<std::int64_t>> node_id;
  Locked<WsStatus> ws_status{WsStatus::Disconnected};
  Locked<bool> link_stop_requested{false};
  Locked<std::map<std::string, std::shared_ptr<engine::EngineInstance>>> engines;
  Locked<std::set<std::string>> cancelled_tasks;
  // Tasks queued or running here, by inference id.
  Locked<std::map<std::string, LiveTaskCount>> live_tasks;
  // Woken each time a live task ends.
  util::Notify live_task_ended;
  // Woken each time a live task is marked cancelled.
  util::Notify task_cancel_marked;
  Locked<std::map<std::string, DownloadTaskControl>> downloads;
  Locked<std::map<std::string, inference::ModelArch>> arch_cache;
  Locked<std::map<std::string, inference::ModelLaunchParams>> launch_params;
  Locked<std::map<std::string, std::map<std::string, std::string>>> engine_params;
  Locked<std::optional<std::uint64_t>> inference_timeout_sec;
  Locked<ConcurrencyMode> concurrency_mode{ConcurrencyMode::Idle};
  Locked<std::optional<gpu::GpuInfo>> gpu_info;
  Locked<std::map<std::string, double>> catalog_seed_tok_s;
  Locked<std::map<std::string, std::uint32_t>> catalog_min_vram_mb;
  util::AsyncMutex lifecycle_lock;  // guards no data, only the order of loads and going offline
  util::AsyncMutex mode_switch_lock;  // one concurrency-mode switch at a time
  Locked<std::uint32_t> active_tasks{0};
  // What the admitted tasks hold in memory between them (inference/memory_budget.hpp), made for
  // this machine on first use (task/holding.hpp).
  Locked<std::shared_ptr<inference::MemoryBudget>> memory_budget;
  std::atomic<bool> engine_upgrade_deferred{false};
  std::atomic<bool> external_load_paused{false};
  std::atomic<bool> post_register_running{false};
  // Serialises every write of "auth.json" (and persist_state's snapshot with its write), so the
  // last snapshot taken is the last one written.
  std::mutex auth_file_mu;
  // What the engine runtime and the node need of the subsystems above them: one pure-virtual
  // interface each, declared by the lower folder, implemented by app/ and handed in by app
  // wiring before any subsystem runs (a test hands in its double). Read through core::handed_in:
  // reading one that was never handed in aborts.
  Locked<std::shared_ptr<const engine::Mediator>> engine_mediator;
  Locked<std::shared_ptr<const node::ModelControl>> node_model_control;
  // Points where tests step in or replace a part the subsystem has of its own (each subsystem's
  // hooks.hpp): an empty member is that subsystem's own behaviour.
  Locked<std::shared_ptr<const engine::Hooks>> engine_hooks;
  Locked<std::shared_ptr<const node::Hooks>> node_hooks;
  Locked<std::shared_ptr<const model::Hooks>> model_hooks;
  Locked<std::shared_ptr<const task::Hooks>> task_hooks;
  // The link's routes of inbound frames, filled by app wiring (ws::set_routes).
  Locked<std::shared_ptr<const ws::Routes>> ws_routes;
  // What a subsystem keeps for this application alone: its queues, locks and counters. Each
  // subsystem declares its record and makes it on first use (core::app_local); core knows only
  // the names, so two applications in one process never share a lock or a counter.
  Locked<std::shared_ptr<engine_pkg::AppLocal>> engine_pkg_local;
  Locked<std::shared_ptr<node::AppLocal>> node_local;
  Locked<std::shared_ptr<model::AppLocal>> model_local;
  Locked<std::shared_ptr<ws::AppLocal>> ws_local;
};

// The platform's cancel marks (`AppState::cancelled_tasks`), the two ways they are read. A
// removing check: true when the task was marked cancelled, and the mark is then removed, so a
// mark is seen by exactly one such check (the task steps and the chat stream). A poll: true
// while the mark is there, which it leaves (the per-request engine runners, between ticks).
// Both false without a state.
bool take_cancelled(const AppHandle& app, const std::string& inference_id);
bool is_cancelled(const AppHandle& app, const std::string& inference_id);
// Completes once the task is marked cancelled (at once when it is), leaving the mark: woken by
// each mark (`AppState::task_cancel_marked`), which it checks again, never by a timer. A wait
// that something else ends first holds nothing. The task's waits (its admission, its input) and
// the resident engines' requests all race their work with it.
util::Task<void> until_cancelled(AppHandle app, std::string inference_id);

// Logs that the interface `what` was read before app wiring handed it in, and aborts.
[[noreturn]] void seam_not_handed_in(std::string_view what);

// The interface handed in through `slot`; aborts (seam_not_handed_in) when there is none.
template <class T>
std::shared_ptr<const T> handed_in(const Locked<std::shared_ptr<const T>>& slot, std::string_view what) {
  std::shared_ptr<const T> p = slot.get();
  if (!p) seam_not_handed_in(what);
  return p;
}

// The record in `slot`, made on first use. Instantiated where T is complete (the subsystem's own
// source), which is why the slot holds a shared_ptr: core never needs T's size.
template <class T>
std::shared_ptr<T> app_local(Locked<std::shared_ptr<T>>& slot) {
  return slot.with([](std::shared_ptr<T>& p) {
    if (!p) p = std::make_shared<T>();
    return p;
  });
}

}  // namespace orvanta::core
