// Inbound link frames through the real dispatch table, with the routes the application installs.
// Each input is a short conversation: frames of the platform's message types ("task",
// "task_cancel", "error", "register_ack", "node_evicted", "model_probe_ack", and others), their
// members chosen by the input (present or not, of their kind or another, repeated, with unknown
// keys beside them), written as text and handed to dispatch_text against a state of its own with
// a recording shell and a few registered instances, the way the node and link tests set it up.
// Every frame must get its answer:
//   - register_ack: accepted only for "success": true (the node id is then its integer nodeId,
//     else 0), otherwise "register-rejected" with the message defaulting to "unknown"; once the
//     replay an accepted one started has ended, every instance left in the registry passed its
//     health check or was skipped for a failed probe, unless a newer "register" (a recovery's)
//     withdrew the registration meanwhile, and every one taken out is retired with its gate
//     paused;
//   - node_evicted and model_probe_ack: one event each, with their members' defaults;
//   - task: one failed "task_result" for a frame with a string "inferenceId": the model's refusal
//     (the frames never name a loaded model: no engine runs here) when the frame reads whole into
//     its mode's record, else the reader's error cut at its bound, under the id cut at its own
//     (a form longer than any id that reads). A task frame names a mode of the task table (or
//     a name of none) and carries that mode's members, taken from its reader
//     (TaskMessage::member_keys), so that every mode's frames read whole.
// Plus the plain helpers (member reading, compact text, the UTF-8 cut) on every frame.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/wiring.hpp"
#include "core/state.hpp"
#include "engine/process.hpp"
#include "engine/types.hpp"
#include "fakes/engine_mediator.hpp"
#include "inference/gate.hpp"
#include "task/bounds.hpp"
#include "task/entry.hpp"
#include "task/messages.hpp"
#include "node/hooks.hpp"
#include "node/model_control_fns.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "ws/dispatch.hpp"
#include "ws_dispatch_frames.hpp"

using namespace orvanta;
using dispatch_fuzz::Frame;

namespace {

struct Event {
  std::string name;
  json::json payload;
};

// The page as seen by the client: events are recorded, windows and folders do nothing.
class FuzzShell final : public core::Shell {
 public:
  explicit FuzzShell(std::filesystem::path dir) : dir_(std::move(dir)) {}
  void emit(std::string_view event, const json::json& payload) override {
    std::lock_guard g(mu_);
    events_.push_back({std::string(event), payload});
  }
  std::optional<bool> window_visible() override { return true; }
  void show_window() override {}
  void hide_window() override {}
  void focus_window() override {}
  void request_exit(int) override {}
  Status<std::string> open_path(const std::filesystem::path&) override { return {}; }
  Status<std::string> open_url(std::string_view) override { return {}; }
  Result<std::filesystem::path> app_data_dir() override { return dir_ / "data"; }
  Result<std::filesystem::path> app_local_data_dir() override { return dir_ / "local"; }

  std::vector<Event> named(std::string_view name) const {
    std::lock_guard g(mu_);
    std::vector<Event> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }

 private:
  std::filesystem::path dir_;
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// A folder of this run's own, removed when the run ends.
const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvanta-dispatch-fuzz-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch_dir(), ec);
    });
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

// --- the state ------------------------------------------------------------------------------------

engine::InstancePtr instance(const char* id, engine::EngineType type, bool probe_failed) {
  auto i = std::make_shared<engine::EngineInstance>();
  i->model_id = id;
  i->engine_type = type;
  i->gate = inference::ConcurrencyGate::create(2);
  i->effective_concurrency = 2;
  i->launch_concurrency = 2;
  i->probe_failed = probe_failed;
  i->port = 0;  // nothing answers there: the health check fails at once
  // A registered instance always has its process holder (here with no child in it).
  i->process = engine::ProcessHolder::create(std::make_shared<std::atomic<std::uint64_t>>(0));
  return i;
}

void fill_registry(core::AppState& s, FuzzedDataProvider& in) {
  const bool probe = in.ConsumeBool();
  s.engines.with([&](auto& m) -> void {
    if (in.ConsumeBool()) m["m-llama"] = instance("m-llama", engine::EngineType::LlamaCpp, false);
    m["m-probe"] = instance("m-probe", engine::EngineType::LlamaCpp, probe);
    if (in.ConsumeBool()) m["m-sd"] = instance("m-sd", engine::EngineType::SdCpp, false);
    if (in.ConsumeBool()) m["m-ocr"] = instance("m-ocr", engine::EngineType::RapidocrOnnx, true);
  });
}

std::size_t shell_events(const FuzzShell& shell) {
  std::size_t n = 0;
  for (const char* name : {"register-rejected", "node-id-changed", "node-evicted", "model-probe-ack"})
    n += shell.named(name).size();
  return n;
}

std::size_t frames_of_type(const std::vector<std::string>& sent, std::string_view type) {
  std::size_t n = 0;
  for (const auto& t : sent) {
    auto j = json::json::parse(t, nullptr, false);
    if (j.is_object() && j.value("type", "") == type) ++n;
  }
  return n;
}

// The error texts of the task results sent for `id`, in their order.
std::vector<std::string> results_for(const std::vector<std::string>& sent, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& t : sent) {
    auto j = json::json::parse(t, nullptr, false);
    if (j.is_object() && j.value("type", "") == "task_result" && j.value("inferenceId", "") == id)
      out.push_back(j.value("errorMessage", ""));
  }
  return out;
}

void check(bool ok, int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "ws_dispatch_fuzz: check at line %d failed\n", line);
  std::abort();
}

// Waits (bounded) for what handlers may finish on the loop after dispatch returned.
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// Ends what the frames started as the client does when it stops: each tracked task (heartbeat,
// recovery, monitor, link) is aborted and runs to its end while the loop still runs. A coroutine
// that waits on one of its own queues (the recovery waiting for an acknowledgement) is owned by
// that queue; stopping the loop under it would leave both behind, unreachable.
void end_tasks(core::AppState& state) {
  for (auto* slot : {&state.heartbeat_task, &state.recovery_task, &state.external_load_task, &state.link_task}) {
    auto handle = slot->exchange(std::nullopt);
    if (!handle) continue;
    handle->abort();
    check(eventually([&] { return handle->is_finished(); }));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::set_stdout(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  FuzzShell shell(scratch_dir());
  core::AppState state;
  app::install_frame_routes(state);
  // The layers above the engine runtime and the node, stood in for as the node tests do.
  orvanta::testing::set_mediator(state);
  node::test::set_model_control(state);
  // The replays of the loaded instances running: each accepted answer's is waited for.
  std::atomic<int> replays{0};
  node::Hooks hooks;
  hooks.replay_running = [&replays](bool running) { replays.fetch_add(running ? 1 : -1); };
  node::set_hooks(state, std::move(hooks));
  auto queue = std::make_shared<util::UnboundedQueue<std::string>>();
  state.ws_sender.set(queue);
  state.ws_status.set(core::WsStatus::Connected);
  fill_registry(state, in);
  const auto registered = state.engines.get();
  std::vector<std::string> sent;
  auto drain = [&] {
    while (auto t = queue->try_pop()) sent.push_back(*t);
  };
  {
    util::Runtime runtime(1, 1);
    core::AppHandle app{&shell, &state, &runtime};
    for (int n = in.ConsumeIntegralInRange<int>(1, 6), i = 0; i < n && in.remaining_bytes() > 0; ++i) {
      Frame f = dispatch_fuzz::make_frame(in);
      auto parsed = json::parse(f.text);
      if (!parsed.ok()) {  // a number out of range: refused, a task frame answered at most once, others dropped
        const auto before = shell_events(shell);
        // The node's own loops may send meanwhile (a recovery an earlier eviction started its
        // "register", a registration's heartbeats): what the refused frame itself sends is the rest.
        auto own = [&] { return sent.size() - frames_of_type(sent, "register") - frames_of_type(sent, "heartbeat"); };
        const std::size_t sent_before = own();
        runtime.block_on(ws::dispatch_text(app, f.text));
        drain();
        check(shell_events(shell) == before);
        check(own() <= sent_before + (f.type == "task" ? 1 : 0));
        continue;
      }
      const json::Value& v = parsed.value();
      // No engine runs here: a task for a loaded model is not sent.
      if (f.type == "task" && registered.count(json::string_member(v, "model"))) continue;
      check(ws::frame_type(v) == f.type);
      std::string compact = ws::compact(v);
      check(util::cut_at_boundary(compact, 200).size() <= 200);

      const auto before_rejected = shell.named("register-rejected").size();
      const auto before_ids = shell.named("node-id-changed").size();
      const auto before_evicted = shell.named("node-evicted").size();
      const auto before_acks = shell.named("model-probe-ack").size();
      const auto registers_before = frames_of_type(sent, "register");
      runtime.block_on(ws::dispatch_text(app, f.text));
      drain();

      if (f.type == "register_ack") {
        // An answer counts while no newer "register" has gone out: a recovery an earlier eviction
        // started may send one while the answer is handled (which then changes nothing), or after.
        const bool newer_meanwhile = frames_of_type(sent, "register") > registers_before;
        if (json::bool_member(v, "success")) {
          const auto ids = shell.named("node-id-changed").size();
          check(ids == before_ids + 1 || (newer_meanwhile && ids == before_ids));
          if (ids == before_ids + 1) check(state.node_id.get() == json::i64_member(v, "nodeId"));
          // Its replay ends by itself (every health check fails at once here).
          check(eventually([&] { return replays.load() == 0; }));
          drain();
          // No health check can pass here: what is left was skipped for its probe, what is gone
          // is out of service for good. That is owed while the registration the answer counted
          // for stands: a newer register ends the replay where it is, and its own answer replays.
          if (frames_of_type(sent, "register") == registers_before) {
            for (const auto& [id, inst] : state.engines.get()) check(inst->probe_failed.load());
          }
          for (const auto& entry : registered) {
            const engine::InstancePtr inst = entry.second;
            if (state.engines.get().count(entry.first)) continue;
            check(inst->retired.load());
            check(eventually([&] { return inst->gate->paused(); }));
          }
        } else {
          auto ev = shell.named("register-rejected");
          check(ev.size() == before_rejected + 1 || (newer_meanwhile && ev.size() == before_rejected));
          if (ev.size() > before_rejected) check(ev.back().payload.value("message", "") == json::string_member(v, "message", "unknown"));
        }
      } else if (f.type == "node_evicted") {
        check(shell.named("node-evicted").size() == before_evicted + 1);
      } else if (f.type == "model_probe_ack") {
        auto ev = shell.named("model-probe-ack");
        check(ev.size() == before_acks + 1);
        check(ev.back().payload.value("model", "?") == json::string_member(v, "model"));
        check(ev.back().payload.value("passed", true) == json::bool_member(v, "passed"));
      } else if (f.type == "task") {
        // A frame that reads whole into its mode's record goes on to the model it names, which
        // is not loaded; any other is refused with the reader's error.
        const json::Value* id = v.last_member("inferenceId");
        if (id && id->is_string()) {
          auto read = task::TaskMessage::deserialize(v);
          // A frame that does not read is answered under the id as far as its bound, and with
          // the reader's error as far as its own.
          const std::string answered = read.ok() ? id->as_string() : task::bounds::echoed_id(id->as_string());
          check(answered == id->as_string() || answered.size() > task::bounds::kMaxInferenceIdBytes);
          check(answered.size() <= task::bounds::kMaxInferenceIdBytes + 32);
          const auto results = results_for(sent, answered);
          check(!results.empty());
          check(results.back() ==
                (read.ok() ? "模型 " + read->model() + " 未加载或已卸载" : task::parse_failure_text(read.error())));
          check(read.ok() || results.back().size() <= task::kMaxParseFailureBytes + 64);
        }
      }
    }
    // The tracked tasks end first; what is left (the replay's stops, the post-registration task)
    // is owned by the loop and goes with it.
    end_tasks(state);
    runtime.shutdown();
    state.engines.set({});
  }
  return 0;
}
