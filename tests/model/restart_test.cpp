// Restarts of running llama instances on the fake llama-server, and the concurrency-mode switch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "core/config.hpp"
#include "core/state.hpp"
#include "fakes/engine_mediator.hpp"
#include "engine/llama.hpp"
#include "engine/ports.hpp"
#include "engine/registry.hpp"
#include "engine/watchdog.hpp"
#include "fakes/wait.hpp"
#include "gpu/detect.hpp"
#include "fakes/engine_fixture.hpp"
#include "fakes/recording_shell.hpp"
#include "lifecycle_support.hpp"
#include "model/external_load.hpp"
#include "model/restart.hpp"
#include "node/messages.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"

namespace orvanta::model {
namespace {

namespace fs = std::filesystem;

using orvanta::testing::wait_until;
bool wait_until_log(const log::Capture& logs, std::string_view needle) {
  return wait_until([&] { return logs.contains(needle); });
}
bool wait_flag(const std::atomic<bool>& f) {
  return wait_until([&] { return f.load(); });
}

// Sets an environment variable for the test's children and restores it afterwards.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The engine runtime's view of the model lifecycle: restarts come from the code under test,
// going offline is only recorded.
struct OfflineRecorder {
  std::atomic<int> offline_checks{0};
  std::atomic<std::size_t> registered_at_check{99};
  void try_node_offline_if_empty(const core::AppHandle& app) {
    registered_at_check = engine::registry_all(app).size();
    ++offline_checks;
  }
};

util::Task<Status<>> start_on(core::AppHandle app, engine::SharedProcess h, engine::LaunchSpec launch_spec) {
  auto lock_op = h->lock();
  auto g = co_await std::move(lock_op);
  auto op = g->start(app, launch_spec);
  co_return co_await std::move(op);
}

util::Task<void> stop_on(engine::SharedProcess h) {
  auto lock_op = h->lock();
  auto g = co_await std::move(lock_op);
  auto op = g->stop();
  co_await std::move(op);
}

class RestartTest : public ::testing::Test {
 protected:
  testing::AppFixture fx;
  core::AppHandle app = fx.handle();
  testing::FakeEngineRoot root;
  EnvVar record_env{"FAKE_LLAMA_RECORD_DIR", root.record_dir().string()};
  EnvVar control_env{"FAKE_LLAMA_CONTROL", root.control_file().string()};
  std::shared_ptr<util::UnboundedQueue<std::string>> queue = std::make_shared<util::UnboundedQueue<std::string>>();
  std::shared_ptr<OfflineRecorder> lifecycle = std::make_shared<OfflineRecorder>();
  std::vector<engine::InstancePtr> made;
  std::vector<std::string> taken;
  log::Capture logs;

  void SetUp() override {
    // The engines start from the configured engine root, as in the client.
    fx.state.config.with([&](core::Config& c) { c.engineDir = root.root().native(); });
    fx.state.ws_sender.set(queue);
    fx.state.ws_status.set(core::WsStatus::Connected);
    fx.state.node_id.set(7);
    testing::MediatorFns h;
    h.send_model_status = node::send_model_status;
    h.send_error_report = node::send_error_report;
    h.try_node_offline_if_empty = [rec = lifecycle](const core::AppHandle& a) { rec->try_node_offline_if_empty(a); };
    testing::set_mediator(fx.state, std::move(h));
    // Every restart takes the fit: on the CPU, with room for any of these launches.
    fx.state.arch_cache.with([](auto& m) -> void {
      for (const char* id : {"m", "m0", "m1", "m2", "dec"}) m[id] = test::kArch;
    });
    model::test::edit_hooks(fx.state, [](Hooks& mh) {
      mh.detect_gpu = [] { return gpu::cpu_only_info(); };
      mh.available_memory = [] { return std::optional<std::uint64_t>(std::uint64_t{64} << 30); };
    });
  }
  void TearDown() override {
    for (auto& inst : made) fx.runtime.block_on(stop_on(inst->process));
  }

  // A registered llama instance whose engine runs with `np` slots.
  engine::InstancePtr running_llama(const std::string& id, std::uint32_t np,
                                    std::vector<engine::ModelFileSpec> files = {{"main", "model.gguf"}}) {
    auto inst = std::make_shared<engine::EngineInstance>();
    inst->model_id = id;
    inst->engine_type = engine::EngineType::LlamaCpp;
    inst->files = std::move(files);
    inst->port = engine::alloc_port();
    inst->port_claim = engine::PortClaim(inst->port);
    inst->generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    inst->process = engine::ProcessHolder::create(inst->generation);
    inst->gate = inference::ConcurrencyGate::create(np);
    inst->calibrator = inference::ThroughputCalibrator::create(20.0, 0.3);
    inst->launch_concurrency = np;
    inst->effective_concurrency = np;
    made.push_back(inst);
    auto launch_spec = engine::LlamaEngine::build_launch_spec(app, root.exe().string(), root.model_path().string(), {}, np,
                                                       256, 0, "cpu", inst->port);
    EXPECT_TRUE(launch_spec.ok());
    auto st = fx.runtime.block_on(start_on(app, inst->process, launch_spec.value()));
    EXPECT_TRUE(st.ok()) << st.error();
    EXPECT_TRUE(engine::registry_insert(app, inst).ok());
    return inst;
  }
  SwitchStartup startup(const engine::InstancePtr& inst, std::uint32_t np, std::uint32_t gate) const {
    SwitchStartup s;
    s.model_id = inst->model_id;
    s.executable = root.exe().string();
    s.model_path = root.model_path().string();
    s.backend = "cpu";
    s.np = np;
    s.gate = gate;
    s.ctx_per_request = 256;
    return s;
  }
  std::optional<pid_t> pid_of(const engine::InstancePtr& inst) {
    auto g = inst->process->try_lock();
    return g ? g->child_pid() : std::nullopt;
  }
  // The "-np" of every start recorded by the fake, in order.
  std::vector<std::string> np_history() const {
    std::vector<std::string> out;
    for (const auto& rec : root.argv_records()) {
      const auto& argv = rec["argv"];
      for (std::size_t i = 0; i + 1 < argv.size(); ++i)
        if (argv[i] == "-np") out.push_back(argv[i + 1].get<std::string>());
    }
    return out;
  }
  std::vector<std::string> sent_of_type(std::string_view type) {
    while (auto t = queue->try_pop()) taken.push_back(*t);
    std::vector<std::string> out;
    for (const auto& t : taken)
      if (json::json::parse(t).value("type", "") == type) out.push_back(t);
    return out;
  }
};

TEST_F(RestartTest, SoftRestartAppliesTheNewSlotsAndGate) {
  auto inst = running_llama("m", 2);
  const auto old_pid = pid_of(inst);
  inst->probe_failed = true;
  fx.runtime.block_on(soft_restart_with(app, inst, startup(inst, 4, 3)));

  EXPECT_EQ(np_history(), (std::vector<std::string>{"2", "4"}));
  ASSERT_TRUE(pid_of(inst));
  EXPECT_NE(pid_of(inst), old_pid);
  auto argv = root.argv_records().back()["argv"];
  EXPECT_NE(std::find(argv.begin(), argv.end(), std::to_string(inst->port)), argv.end());  // its own port
  EXPECT_EQ(inst->launch_concurrency, 4u);
  EXPECT_EQ(inst->effective_concurrency.load(), 3u);
  EXPECT_EQ(inst->gate->limit(), 3u);
  EXPECT_FALSE(inst->gate->paused());
  EXPECT_TRUE(inst->probe_failed.load());  // only the hard restart clears it
  EXPECT_EQ(engine::registry_get(app, "m"), inst);
  EXPECT_TRUE(logs.contains("实例重启完成: model=m -np 4 gate=3"));
  EXPECT_TRUE(logs.contains("instance watchdog spawned: model=m"));
}

// The gate limit is never 0, and an external-load pause survives the restart (only the
// restart's own pause is lifted).
TEST_F(RestartTest, RestartedGateLimitAndPauses) {
  struct Case {
    std::uint32_t gate;
    bool external_paused;
    std::uint32_t limit;
    bool paused;
  };
  const Case cases[] = {{0, false, 1, false}, {5, false, 5, false}, {2, true, 2, true}};
  for (const Case& c : cases) {
    const auto at = &c - cases;
    auto inst = running_llama(fmt::format("m{}", at), 1);
    fx.state.external_load_paused.store(c.external_paused);
    fx.runtime.block_on(soft_restart_with(app, inst, startup(inst, 2, c.gate)));
    EXPECT_EQ(inst->gate->limit(), c.limit) << "case " << at;
    EXPECT_EQ(inst->effective_concurrency.load(), c.gate) << "case " << at;
    EXPECT_EQ(inst->gate->paused(), c.paused) << "case " << at;
    EXPECT_FALSE(inst->gate->lifecycle_paused()) << "case " << at;
    EXPECT_EQ(inst->gate->external_paused(), c.external_paused) << "case " << at;
  }
}

// The monitor's resume that comes between a restart's reading of the external-pause flag and
// its pausing of the gate waits for that step: the gate ends open, not paused for good.
TEST_F(RestartTest, AResumeWhileARestartTakesOverTheExternalPauseLeavesTheGateOpen) {
  auto inst = running_llama("m", 1);
  model::external_load::pause_admission(app, 95);
  ASSERT_TRUE(inst->gate->external_paused());
  std::future<void> resumed;
  model::test::edit_hooks(fx.state, [&](Hooks& mh) {
    mh.between_pause_read_and_apply = [&] {
      resumed = std::async(std::launch::async, [&] { model::external_load::resume_admission(app); });
      EXPECT_TRUE(wait_until([&] {
        return resumed.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
               model::external_load::pause_lock_waiters(app) > 0;
      }));
    };
  });
  fx.runtime.block_on(soft_restart_with(app, inst, startup(inst, 2, 2)));
  model::test::edit_hooks(fx.state, [&](Hooks& mh) { mh.between_pause_read_and_apply = {}; });
  ASSERT_TRUE(resumed.valid());
  resumed.wait();
  EXPECT_FALSE(fx.state.external_load_paused.load());
  EXPECT_FALSE(inst->gate->external_paused());
  EXPECT_FALSE(inst->gate->paused());
  EXPECT_EQ(inst->gate->limit(), 2u);
}

TEST_F(RestartTest, EmbeddingInstancesRestartWithEmbedding) {
  auto inst = running_llama("dec", 1, {{"main", "model.gguf"}, {"head", "h.bin"}, {"tokenizer", "t.json"}});
  fx.runtime.block_on(soft_restart_with(app, inst, startup(inst, 2, 2)));
  auto argv = root.argv_records().back()["argv"];
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--embedding"), argv.end());
}

TEST_F(RestartTest, FailedSoftRestartTakesTheInstanceDown) {
  auto inst = running_llama("m", 2);
  // The next engine dies before it is ready.
  root.set_control({{"health_fail", -1}, {"exit_after_ms", 100}});
  fx.runtime.block_on(soft_restart_with(app, inst, startup(inst, 4, 4)));

  EXPECT_FALSE(engine::registry_get(app, "m"));
  EXPECT_TRUE(inst->retired.load());
  EXPECT_TRUE(inst->gate->closed());
  EXPECT_FALSE(pid_of(inst));
  EXPECT_EQ(lifecycle->offline_checks.load(), 1);  // the last instance: the node goes offline
  EXPECT_EQ(lifecycle->registered_at_check.load(), 0u);
  EXPECT_TRUE(logs.contains("实例重启失败: model=m 引擎进程在就绪前已退出"));
  auto status = sent_of_type("model_status");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(json::json::parse(status[0])["status"], "error");
  auto ev = fx.shell.events_named("model-status-changed");
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().payload["status"], "error");
  EXPECT_NE(ev.back().payload["message"].get<std::string>().find("引擎进程在就绪前已退出"), std::string::npos);
  // The restart's own launch is named: the model, the context and the slots it asked.
  EXPECT_NE(ev.back().payload["message"].get<std::string>().find("启动所请求: 模型 m，上下文 1024（4 个并发 × 256）"),
            std::string::npos)
      << ev.back().payload["message"];
}

TEST_F(RestartTest, HardRestartWithoutArchitectureFailsAfterStopping) {
  fx.state.arch_cache.with([](auto& m) -> void { m.erase("m"); });
  auto inst = running_llama("m", 2);
  auto child = inst->process->try_lock()->child();
  auto r = fx.runtime.block_on(hard_restart(app, inst));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "无法构造重启上下文（架构缓存缺失）: model=m");
  EXPECT_TRUE(child->reaped());
  EXPECT_FALSE(pid_of(inst));
  // Still registered, paused; the caller decides.
  EXPECT_EQ(engine::registry_get(app, "m"), inst);
  EXPECT_TRUE(inst->gate->paused());
  EXPECT_EQ(np_history().size(), 1u);
  EXPECT_TRUE(sent_of_type("model_status").empty());
}

// A take-down (the watchdog's, or the breaker's) or an unload that lands while a restart
// drains leaves the instance out of service for good: no new engine, no reopened gate, no new
// watchdog, and for an unload no "error" report either.
TEST_F(RestartTest, RestartAfterATakeDownOrUnloadDuringItsDrainStartsNothing) {
  enum class Meanwhile { TakeDown, Unload };
  struct Case {
    const char* name;
    Meanwhile meanwhile;
    bool hard;
  };
  const Case cases[] = {{"take-down, hard", Meanwhile::TakeDown, true},
                        {"take-down, soft", Meanwhile::TakeDown, false},
                        {"unload, hard", Meanwhile::Unload, true},
                        {"unload, soft", Meanwhile::Unload, false}};
  for (const Case& c : cases) {
    auto inst = running_llama("m", 2);
    const auto starts = root.argv_records().size();
    model::test::edit_hooks(fx.state, [&](Hooks& mh) {
      mh.restart_step = [this, &c](RestartStep step, engine::InstancePtr i) -> util::Task<void> {
        if (step != RestartStep::Drained) co_return;
        if (c.meanwhile == Meanwhile::TakeDown) {
          auto down = engine::instance_down(app, i, "引擎探活失败");
          co_await std::move(down);
        } else {
          // What unloading does: retire, stop under the process lock, leave the registry.
          engine::retire_instance(*i);
          auto stop = stop_on(i->process);
          co_await std::move(stop);
          engine::registry_remove(app, i->model_id);
        }
      };
    });
    const auto reports_before = sent_of_type("model_status").size();
    if (c.hard) {
      auto r = fx.runtime.block_on(hard_restart(app, inst));
      EXPECT_FALSE(r.ok()) << c.name;
    } else {
      fx.runtime.block_on(soft_restart_with(app, inst, startup(inst, 4, 4)));
    }
    model::test::edit_hooks(fx.state, [&](Hooks& mh) { mh.restart_step = nullptr; });

    EXPECT_EQ(root.argv_records().size(), starts) << c.name;  // no engine started
    EXPECT_FALSE(pid_of(inst)) << c.name;
    EXPECT_TRUE(inst->gate->paused()) << c.name;
    EXPECT_EQ(inst->launch_concurrency, 2u) << c.name;
    EXPECT_FALSE(engine::registry_get(app, "m")) << c.name;
    const auto reports = sent_of_type("model_status").size() - reports_before;
    EXPECT_EQ(reports, c.meanwhile == Meanwhile::TakeDown ? 1u : 0u) << c.name;  // only the take-down's "error"
    EXPECT_FALSE(logs.contains("实例重启失败")) << c.name;
  }
  EXPECT_FALSE(logs.contains("instance watchdog spawned"));
}

// ---------------------------------------------------------------------------------------------
// The mode switch.

TEST_F(RestartTest, SwitchToTheStoredModeChangesNothing) {
  fx.state.concurrency_mode.set(core::ConcurrencyMode::Full);
  auto inst = running_llama("m", 2);
  fx.runtime.block_on(switch_concurrency_mode(app, core::ConcurrencyMode::Full));
  EXPECT_TRUE(fx.shell.events_named("concurrency-mode-changed").empty());
  EXPECT_TRUE(sent_of_type("heartbeat").empty());
  EXPECT_FALSE(fs::exists(core::config_file_path(app)));
  EXPECT_EQ(np_history().size(), 1u);
}

TEST_F(RestartTest, SwitchStoresSavesAnnouncesAndBeatsOnce) {
  // Neither the media engine nor a llama model without an architecture entry is touched.
  fx.state.arch_cache.with([](auto& m) -> void { m.erase("m"); });
  auto inst = running_llama("m", 2);
  auto media = std::make_shared<engine::EngineInstance>();
  media->model_id = "tts";
  media->engine_type = engine::EngineType::AudioCpp;
  media->gate = inference::ConcurrencyGate::create(1);
  ASSERT_TRUE(engine::registry_insert(app, media).ok());

  for (auto mode : {core::ConcurrencyMode::Full, core::ConcurrencyMode::Idle}) {
    const bool full = mode == core::ConcurrencyMode::Full;
    taken.clear();
    fx.runtime.block_on(switch_concurrency_mode(app, mode));
    const char* name = full ? "full" : "idle";
    EXPECT_EQ(fx.state.concurrency_mode.get(), mode);
    EXPECT_EQ(fx.state.config.get().concurrencyMode, name);
    EXPECT_EQ(core::load_config(app).concurrencyMode, name);
    auto ev = fx.shell.events_named("concurrency-mode-changed");
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(json::dump(ev.back().payload), fmt::format(R"({{"mode":"{}"}})", name));
    EXPECT_TRUE(logs.contains(fmt::format("挂机模式切换: {}", name)));
    EXPECT_EQ(sent_of_type("heartbeat").size(), 1u);
  }
  EXPECT_EQ(fx.shell.events_named("concurrency-mode-changed").size(), 2u);
  EXPECT_EQ(np_history().size(), 1u);
  EXPECT_EQ(inst->launch_concurrency, 2u);
  EXPECT_FALSE(inst->gate->paused());
}

// A switch whose save fails (a full disk) is in effect at once, and the page is told that it
// was not saved.
TEST_F(RestartTest, SwitchWhoseSaveFailsIsInEffectAndSaysSo) {
  fs::create_directories(core::config_file_path(app));  // the file's place taken: every save fails
  fx.runtime.block_on(switch_concurrency_mode(app, core::ConcurrencyMode::Full));
  EXPECT_EQ(fx.state.concurrency_mode.get(), core::ConcurrencyMode::Full);
  EXPECT_EQ(fx.state.config.get().concurrencyMode, "full");
  EXPECT_TRUE(core::config_unsaved(fx.state));
  auto ev = fx.shell.events_named("concurrency-mode-changed");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(json::dump(ev.back().payload), R"({"mode":"full","saved":false})");
  EXPECT_EQ(sent_of_type("heartbeat").size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// The switch over the lifecycle's own sizing: a 4 GiB model on a 24 GiB GPU.

class SwitchTest : public RestartTest {
 protected:
  fs::path models = fx.shell.root() / "models";
  SwitchStartup idle, full;

  void SetUp() override {
    RestartTest::SetUp();
    fs::create_directories(models);
    test::write_gguf(models / "m.gguf", 4096);
    fx.state.config.with([&](core::Config& c) {
      c.modelsDir = models.native();
      c.engineDir = root.root().native();
    });
    fx.state.arch_cache.with([](auto& m) -> void { m["m"] = test::kArch; });
    fx.state.launch_params.with([](auto& m) -> void { m["m"] = inference::ModelLaunchParams{}; });
    fx.state.catalog_seed_tok_s.with([](auto& m) -> void { m["m"] = 600.0; });
    // All free: running or not, the same sizing.
    model::test::edit_hooks(fx.state, [&](Hooks& mh) { mh.detect_gpu = [] { return test::cuda_gpu(24576, 24576); }; });
  }
  // An instance of "m" without an engine, for the sizing of a stopped one.
  static engine::InstancePtr stopped_instance() {
    auto inst = std::make_shared<engine::EngineInstance>();
    inst->model_id = "m";
    inst->files = {{"main", "m.gguf"}};
    inst->generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    inst->process = engine::ProcessHolder::create(inst->generation);
    inst->gate = inference::ConcurrencyGate::create(1);
    return inst;
  }
  // The running instance of "m" in idle mode, and what the sizing gives it in each mode.
  engine::InstancePtr start_in_idle(std::optional<std::uint32_t> np = std::nullopt) {
    idle = slot_sized_startup_for_mode(app, inference::ConcurrencyMode::Idle, stopped_instance()).value();
    auto inst = running_llama("m", np.value_or(idle.np), {{"main", "m.gguf"}});
    idle = slot_sized_startup_for_mode(app, inference::ConcurrencyMode::Idle, inst).value();
    full = slot_sized_startup_for_mode(app, inference::ConcurrencyMode::Full, inst).value();
    return inst;
  }
};

TEST_F(SwitchTest, ASlotChangeRestartsTheEngineBothWays) {
  auto inst = start_in_idle();
  ASSERT_NE(idle.np, full.np);
  const auto pid0 = pid_of(inst);

  fx.runtime.block_on(switch_concurrency_mode(app, core::ConcurrencyMode::Full));
  const auto pid1 = pid_of(inst);
  EXPECT_NE(pid1, pid0);
  EXPECT_EQ(inst->launch_concurrency, full.np);
  EXPECT_EQ(inst->gate->limit(), std::max(full.gate, 1u));
  EXPECT_EQ(inst->effective_concurrency.load(), full.gate);
  EXPECT_FALSE(inst->gate->paused());
  EXPECT_TRUE(logs.contains(fmt::format("模式切换需重启实例: model=m -np {} -> {}，关闸排空中...", idle.np, full.np)));
  EXPECT_EQ(sent_of_type("heartbeat").size(), 2u);  // the drain's and the switch's own

  fx.runtime.block_on(switch_concurrency_mode(app, core::ConcurrencyMode::Idle));
  EXPECT_NE(pid_of(inst), pid1);
  EXPECT_EQ(inst->launch_concurrency, idle.np);
  const auto n = [](std::uint32_t v) { return std::to_string(v); };
  EXPECT_EQ(np_history(), (std::vector<std::string>{n(idle.np), n(full.np), n(idle.np)}));
  // The engine of the restart is the one that answers: a model-path and port check of the last start.
  auto argv = root.argv_records().back()["argv"];
  EXPECT_NE(std::find(argv.begin(), argv.end(), util::path_text(models / "m.gguf")), argv.end());
}

// Every launch takes the fit, once the old engine has stopped: the mode switch's soft restart,
// the recovery's (a soft restart in the current mode) and the breaker's hard restart start with
// the largest slot count the card holds at that moment, both counts logged; a card that cannot
// hold one slot gets no engine and the restart fails with the text that names both figures.
// On this card a slot of 2048 needs 388 MiB beside 5152 (weights, backend, a layer's buffers).
TEST_F(SwitchTest, EveryRestartTakesTheFitAndStartsTheSlotsThatFit) {
  auto inst = start_in_idle();
  auto card = [&](std::uint32_t free_mb) {
    model::test::edit_hooks(fx.state, [free_mb](Hooks& mh) { mh.detect_gpu = [free_mb] { return test::cuda_gpu(24576, free_mb); }; });
  };

  // The switch to full mode sizes 27 slots (the running engine's own memory counted as free);
  // 6500 MiB hold 3.
  card(6500);
  fx.runtime.block_on(switch_concurrency_mode(app, core::ConcurrencyMode::Full));
  EXPECT_EQ(np_history().back(), "3");
  EXPECT_EQ(inst->launch_concurrency, 3u);
  EXPECT_LE(inst->gate->limit(), 3u);
  EXPECT_TRUE(logs.contains("launch fits fewer slots than sized: model=m sized_np=27 np=3"));
  EXPECT_TRUE(logs.contains("重启按可容纳的并发数启动: model=m -np 27 -> 3"));

  // The recovery's restart: 5900 MiB hold one.
  card(5900);
  auto st = fx.runtime.block_on(soft_restart_in_current_mode(app, inst));
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(np_history().back(), "1");
  EXPECT_EQ(inst->launch_concurrency, 1u);

  // The breaker's hard restart on a card that holds 4.
  card(6800);
  st = fx.runtime.block_on(hard_restart(app, inst));
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(np_history().back(), "4");
  EXPECT_EQ(inst->launch_concurrency, 4u);

  // Not one slot: nothing starts.
  card(5000);
  const auto starts = np_history().size();
  st = fx.runtime.block_on(hard_restart(app, inst));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "模型 m 的上下文 2048（1 个并发 × 2048）放不下：需约 5.5 GB（权重 4.0 GB + KV 缓存 256 MB + 计算缓冲 "
                        "165 MB + 显存预留 1.0 GB），显存剩余 4.8 GB，未启动引擎");
  EXPECT_EQ(np_history().size(), starts);
  EXPECT_FALSE(pid_of(inst));
}

util::Task<void> soft_restart(core::AppHandle app, engine::InstancePtr inst, SwitchStartup startup,
                             std::shared_ptr<std::atomic<bool>> done) {
  auto op = soft_restart_with(app, inst, startup);
  co_await std::move(op);
  done->store(true);
}

// A soft restart (a mode switch's, the recovery's) that comes while the breaker's hard restart
// runs waits for its turn. Otherwise it starts its engine between the hard restart's stop and
// start, and the hard restart takes that engine for its own and records its own slot count.
TEST_F(SwitchTest, ASoftRestartDuringAHardRestartWaitsForItsTurn) {
  auto inst = start_in_idle();
  ASSERT_NE(idle.np, full.np);
  auto soft_done = std::make_shared<std::atomic<bool>>(false);
  std::mutex steps_mu;
  std::vector<RestartStep> steps;
  model::test::edit_hooks(fx.state, [&](Hooks& mh) {
    mh.restart_step = [&](RestartStep step, engine::InstancePtr i) -> util::Task<void> {
      bool first_stop = false;
      {
        std::lock_guard g(steps_mu);
        first_stop = step == RestartStep::Stopped && std::count(steps.begin(), steps.end(), RestartStep::Stopped) == 0;
        steps.push_back(step);
      }
      if (!first_stop) co_return;
      // The hard restart has stopped the engine and is about to size it for idle mode.
      util::spawn_detached(fx.runtime.executor(), soft_restart(app, i, full, soft_done));
      EXPECT_TRUE(wait_until([&] { return soft_done->load() || logs.contains("实例重启排队: model=m"); }));
    };
  });
  auto r = fx.runtime.block_on(hard_restart(app, inst));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(wait_flag(*soft_done));
  model::test::edit_hooks(fx.state, [&](Hooks& mh) { mh.restart_step = nullptr; });

  {
    std::lock_guard g(steps_mu);
    EXPECT_EQ(steps, (std::vector<RestartStep>{RestartStep::Drained, RestartStep::Stopped, RestartStep::Started,
                                                RestartStep::Drained, RestartStep::Started}));
  }
  const auto n = [](std::uint32_t v) { return std::to_string(v); };
  EXPECT_EQ(np_history(), (std::vector<std::string>{n(idle.np), n(idle.np), n(full.np)}));
  // The records match the engine that runs: the soft restart's, the last one.
  EXPECT_EQ(inst->launch_concurrency.load(), full.np);
  EXPECT_EQ(inst->gate->limit(), std::max(full.gate, 1u));
  EXPECT_EQ(inst->effective_concurrency.load(), full.gate);
  EXPECT_EQ(engine::registry_get(app, "m"), inst);
  EXPECT_FALSE(inst->gate->paused());
}

std::size_t count_messages(const log::Capture& logs, std::string_view needle) {
  const auto m = logs.messages();
  return std::count_if(m.begin(), m.end(), [&](const std::string& l) { return l.find(needle) != l.npos; });
}

// The recovery's soft restart may wait for the instance's turn (another restart runs) while a
// mode switch stores a new mode. The restart's sizes are those of the mode when its turn comes;
// sizes read before it waited would start the engine with the old mode's slots.
TEST_F(SwitchTest, ARestartInTheCurrentModeReadsTheModeInItsTurn) {
  auto inst = start_in_idle();
  ASSERT_NE(idle.np, full.np);
  auto held = inst->restart_turn.try_lock();  // another restart of the instance is running
  ASSERT_TRUE(held);

  auto restart_done = std::make_shared<std::atomic<bool>>(false);
  util::spawn_detached(fx.runtime.executor(),
                       [](core::AppHandle a, engine::InstancePtr i, std::shared_ptr<std::atomic<bool>> done)
                           -> util::Task<void> {
                         auto op = soft_restart_in_current_mode(a, i);
                         auto st = co_await std::move(op);
                         EXPECT_TRUE(st.ok()) << st.error();
                         done->store(true);
                       }(app, inst, restart_done));
  ASSERT_TRUE(wait_until([&] { return count_messages(logs, "实例重启排队: model=m") == 1; }));

  auto switch_done = std::make_shared<std::atomic<bool>>(false);
  util::spawn_detached(fx.runtime.executor(),
                       [](core::AppHandle a, std::shared_ptr<std::atomic<bool>> done) -> util::Task<void> {
                         auto op = switch_concurrency_mode(a, core::ConcurrencyMode::Full);
                         co_await std::move(op);
                         done->store(true);
                       }(app, switch_done));
  ASSERT_TRUE(wait_until([&] { return count_messages(logs, "实例重启排队: model=m") == 2; }));
  EXPECT_EQ(fx.state.concurrency_mode.get(), core::ConcurrencyMode::Full);

  held.unlock();
  ASSERT_TRUE(wait_flag(*restart_done));
  ASSERT_TRUE(wait_flag(*switch_done));

  // Every engine started after the first has the slots of full mode, whichever of the two went first.
  const auto n = [](std::uint32_t v) { return std::to_string(v); };
  auto history = np_history();
  ASSERT_GE(history.size(), 2u);
  EXPECT_EQ(history.front(), n(idle.np));
  for (std::size_t k = 1; k < history.size(); ++k) EXPECT_EQ(history[k], n(full.np)) << "start " << k;
  EXPECT_EQ(inst->launch_concurrency.load(), full.np);
  EXPECT_EQ(inst->gate->limit(), std::max(full.gate, 1u));
  EXPECT_FALSE(inst->gate->paused());
}

TEST_F(SwitchTest, AnUnchangedSlotCountOnlyRetunesTheGate) {
  // Started with the slot count that full mode computes: switching to full keeps the engine.
  auto probe = stopped_instance();
  auto inst = start_in_idle(slot_sized_startup_for_mode(app, inference::ConcurrencyMode::Full, probe)->np);
  ASSERT_EQ(inst->launch_concurrency, full.np);
  inst->gate->set_limit(1);
  inst->effective_concurrency = 1;
  const auto pid0 = pid_of(inst);

  fx.runtime.block_on(switch_concurrency_mode(app, core::ConcurrencyMode::Full));
  EXPECT_EQ(pid_of(inst), pid0);
  EXPECT_EQ(np_history().size(), 1u);
  EXPECT_EQ(inst->gate->limit(), std::max(full.gate, 1u));
  EXPECT_EQ(inst->effective_concurrency.load(), full.gate);
  EXPECT_EQ(sent_of_type("heartbeat").size(), 1u);  // no drain
  EXPECT_TRUE(logs.contains(fmt::format("模式切换仅调闸门: model=m -np={} 不变, gate={}", full.np, full.gate)));
}

// A second switch that comes while the first one restarts engines waits for it; otherwise it
// would find the old slot count still recorded, only retune the gate, and leave the engine
// with the first switch's slots under the second switch's mode.
TEST_F(SwitchTest, SwitchesToDifferentModesRunOneAfterTheOther) {
  auto inst = start_in_idle();
  ASSERT_NE(idle.np, full.np);
  auto second_done = std::make_shared<std::atomic<bool>>(false);
  std::atomic<int> hooks_seen{0};
  model::test::edit_hooks(fx.state, [&](Hooks& mh) {
    mh.restart_step = [&](RestartStep step, engine::InstancePtr) -> util::Task<void> {
      if (step != RestartStep::Drained || hooks_seen++ != 0) co_return;
      util::spawn_detached(fx.runtime.executor(),
                           [](core::AppHandle a, std::shared_ptr<std::atomic<bool>> done) -> util::Task<void> {
                             auto op = switch_concurrency_mode(a, core::ConcurrencyMode::Idle);
                             co_await std::move(op);
                             done->store(true);
                           }(app, second_done));
      EXPECT_TRUE(wait_until_log(logs, "挂机模式切换排队: idle，等待上一次切换完成"));
      EXPECT_EQ(fx.state.concurrency_mode.get(), core::ConcurrencyMode::Full);
    };
  });
  fx.runtime.block_on(switch_concurrency_mode(app, core::ConcurrencyMode::Full));
  ASSERT_TRUE(wait_flag(*second_done));

  const auto n = [](std::uint32_t v) { return std::to_string(v); };
  EXPECT_EQ(np_history(), (std::vector<std::string>{n(idle.np), n(full.np), n(idle.np)}));
  EXPECT_EQ(fx.state.concurrency_mode.get(), core::ConcurrencyMode::Idle);
  EXPECT_EQ(inst->launch_concurrency, idle.np);
  std::vector<std::string> modes;
  for (const auto& e : fx.shell.events_named("concurrency-mode-changed")) modes.push_back(e.payload["mode"]);
  EXPECT_EQ(modes, (std::vector<std::string>{"full", "idle"}));
}

}  // namespace
}  // namespace orvanta::model
