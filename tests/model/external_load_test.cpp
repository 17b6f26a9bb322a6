// The external GPU load monitor on a virtual clock, fed by a scripted utilisation sampler.
#include "fakes/wait.hpp"
#include "model/external_load.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "core/state.hpp"
#include "engine/registry.hpp"
#include "fakes/recording_shell.hpp"
#include "inference/gate.hpp"
#include "model_hooks_support.hpp"
#include "util/log.hpp"

namespace orvanta::model::external_load {
namespace {

using namespace std::chrono_literals;

using orvanta::testing::wait_until;

// One sample of a script: the utilisation (none: unreadable) and what happens just before it
// is taken.
struct Sample {
  std::optional<std::uint32_t> util;
  std::function<void()> before = {};
};

class ExternalLoadTest : public ::testing::Test {
 protected:
  testing::AppFixture fx;
  core::AppHandle app = fx.handle();
  std::shared_ptr<util::TestClock> clock = std::make_shared<util::TestClock>();
  std::shared_ptr<util::UnboundedQueue<std::string>> queue = std::make_shared<util::UnboundedQueue<std::string>>();
  std::vector<std::string> taken;
  log::Capture logs;
  // Virtual time at each sample, in seconds since the monitor started.
  std::vector<double> sample_times;

  void SetUp() override {
    util::set_clock(clock);
    fx.state.ws_sender.set(queue);
    fx.state.ws_status.set(core::WsStatus::Connected);
    fx.state.node_id.set(3);
    fx.state.llama_status.set(core::LlamaStatus::ready());
  }
  void TearDown() override {
    if (auto h = fx.state.external_load_task.exchange(std::nullopt)) h->abort();
    util::set_clock(nullptr);
  }

  engine::InstancePtr add(const std::string& id, engine::EngineType type, std::uint16_t port) {
    auto inst = std::make_shared<engine::EngineInstance>();
    inst->model_id = id;
    inst->engine_type = type;
    inst->port = port;
    inst->gate = inference::ConcurrencyGate::create(2);
    if (type == engine::EngineType::LlamaCpp) inst->calibrator = inference::ThroughputCalibrator::create(10.0, 0.5);
    EXPECT_TRUE(engine::registry_insert(app, inst).ok());
    return inst;
  }

  // Runs one monitor over the script (its first entry is the start-up sample) until the script
  // is used up; then the llama status turns Stopped and the monitor ends. Gives the paused flag
  // after each sample: '.' not paused, 'P' paused.
  std::string run(std::vector<Sample> script) {
    std::mutex mu;
    std::size_t next = 0;
    std::string trace;
    const auto t0 = clock->now();
    model::test::edit_hooks(fx.state, [&](Hooks& mh) {
      mh.sample_gpu_util = [&]() -> std::optional<std::uint32_t> {
        std::lock_guard g(mu);
        if (next > 0) trace.push_back(fx.state.external_load_paused.load() ? 'P' : '.');
        if (next == script.size()) {
          fx.state.llama_status.set(core::LlamaStatus::stopped());
          return std::nullopt;
        }
        sample_times.push_back(std::chrono::duration<double>(clock->now() - t0).count());
        Sample& s = script[next++];
        if (s.before) s.before();
        return s.util;
      };
    });
    spawn_external_load_monitor(app);
    auto handle = fx.state.external_load_task.get();
    EXPECT_TRUE(handle);
    EXPECT_TRUE(wait_until([&] { return handle->is_finished(); }));
    std::lock_guard g(mu);
    return trace;
  }

  static std::vector<Sample> utils(std::initializer_list<std::uint32_t> values) {
    std::vector<Sample> out;
    for (auto v : values) out.push_back({v});
    return out;
  }
  std::size_t heartbeats() {
    while (auto t = queue->try_pop()) taken.push_back(*t);
    std::size_t n = 0;
    for (const auto& t : taken)
      if (json::json::parse(t).value("type", "") == "heartbeat") ++n;
    return n;
  }
  std::vector<std::string> load_events() const {
    std::vector<std::string> out;
    for (const auto& e : fx.shell.events_named("external-load-changed")) out.push_back(json::dump(e.payload));
    return out;
  }
};

// The hysteresis on an idle node with the default settings. The first value of each script is
// the start-up sample, which only decides whether the monitor runs.
TEST_F(ExternalLoadTest, PauseAndResumeSequences) {
  struct Case {
    const char* name;
    std::initializer_list<std::uint32_t> utils;
    const char* trace;
  };
  const Case cases[] = {
      {"three busy samples pause", {0, 95, 95, 95}, "...P"},
      {"a quieter sample restarts the busy streak", {0, 95, 89, 95, 95, 95}, ".....P"},
      {"exactly the pause threshold is busy", {0, 90, 90, 90}, "...P"},
      {"just below it is not", {0, 89, 89, 89, 89}, "....."},
      {"four quiet samples resume", {0, 95, 95, 95, 40, 40, 40, 40}, "...PPPP."},
      {"a louder sample restarts the quiet streak", {0, 95, 95, 95, 40, 40, 60, 40, 40, 40, 40}, "...PPPPPPP."},
      {"exactly the resume threshold is not quiet", {0, 95, 95, 95, 50, 50, 50, 50, 49, 49, 49, 49}, "...PPPPPPPP."},
  };
  for (const Case& c : cases) {
    const auto at = static_cast<std::uint16_t>(&c - cases);
    fx.state.llama_status.set(core::LlamaStatus::ready());
    auto inst = add(fmt::format("m{}", at), engine::EngineType::LlamaCpp, static_cast<std::uint16_t>(8100 + at));
    EXPECT_EQ(run(utils(c.utils)), c.trace) << c.name;
    EXPECT_EQ(inst->gate->external_paused(), std::string(c.trace).back() == 'P') << c.name;
    engine::registry_remove(app, inst->model_id);
  }
}

TEST_F(ExternalLoadTest, PauseAnnouncesItselfOnce) {
  auto inst = add("m", engine::EngineType::LlamaCpp, 8100);
  auto tts = add("tts", engine::EngineType::AudioCpp, 8101);
  EXPECT_EQ(run(utils({0, 95, 95, 95, 95})), "...PP");
  // Paused at the third sample, 15 s after the start on the default period.
  EXPECT_EQ(sample_times, (std::vector<double>{0, 5, 10, 15, 20}));
  EXPECT_TRUE(fx.state.external_load_paused.load());
  EXPECT_TRUE(inst->gate->external_paused());
  EXPECT_TRUE(tts->gate->external_paused());  // every gate
  EXPECT_FALSE(inst->gate->lifecycle_paused());
  EXPECT_EQ(heartbeats(), 1u);
  EXPECT_TRUE(json::json::parse(taken.at(0))["draining"].get<bool>());
  EXPECT_EQ(load_events(), (std::vector<std::string>{R"({"paused":true})"}));
  EXPECT_TRUE(logs.contains("external load monitor spawned"));
  EXPECT_TRUE(logs.contains("external load pause: gpuUtil=95 无平台任务，暂停接单（draining）"));
  EXPECT_TRUE(logs.contains("external load monitor exiting: engine stopped"));
}

TEST_F(ExternalLoadTest, ResumeReopensGatesAndResetsCalibrators) {
  auto inst = add("m", engine::EngineType::LlamaCpp, 8100);
  for (int i = 0; i < 3; ++i) inst->calibrator->record(30.0, 1);
  ASSERT_TRUE(inst->calibrator->measured());
  // A task that arrives while paused waits at its gate until the resume.
  auto admitted = std::make_shared<std::atomic<bool>>(false);
  auto permit = std::make_shared<inference::GatePermit>();
  auto arrive = [&] {
    util::spawn_detached(fx.runtime.executor(),
                         [](std::shared_ptr<inference::ConcurrencyGate> g, std::shared_ptr<inference::GatePermit> p,
                            std::shared_ptr<std::atomic<bool>> done) -> util::Task<void> {
                           auto op = inference::ConcurrencyGate::acquire(g);
                           *p = co_await std::move(op);
                           done->store(true);
                         }(inst->gate, permit, admitted));
    ASSERT_TRUE(wait_until([&] { return inst->gate->waiters() == 1; }));
  };
  std::vector<Sample> script = utils({0, 95, 95, 95});
  script.push_back({40, arrive});
  for (int i = 0; i < 3; ++i) script.push_back({40, [&] { EXPECT_FALSE(admitted->load()); }});
  script.push_back({0});
  EXPECT_EQ(run(script), "...PPPP..");
  EXPECT_TRUE(wait_until([&] { return admitted->load(); }));
  EXPECT_FALSE(fx.state.external_load_paused.load());
  EXPECT_FALSE(inst->gate->paused());
  EXPECT_FALSE(inst->calibrator->measured());  // back to the seed
  EXPECT_EQ(inst->calibrator->seed(), 10.0);
  EXPECT_EQ(heartbeats(), 2u);
  EXPECT_EQ(load_events(), (std::vector<std::string>{R"({"paused":true})", R"({"paused":false})"}));
  EXPECT_TRUE(logs.contains("external load resume: gpuUtil 回落，恢复接单（校准已重置回种子）"));
}

// A running task means the GPU load is the node's own: the busy streak starts again.
TEST_F(ExternalLoadTest, ARunningTaskRestartsTheBusyStreak) {
  auto inst = add("m", engine::EngineType::LlamaCpp, 8100);
  auto permit = std::make_shared<inference::GatePermit>();
  std::vector<Sample> script = utils({0, 95, 95});
  script.push_back({95, [&] { *permit = fx.runtime.block_on(inference::ConcurrencyGate::acquire(inst->gate)); }});
  script.push_back({95, [&] { permit->release(); }});
  script.push_back({95});
  script.push_back({95});
  EXPECT_EQ(run(script), "......P");
  EXPECT_EQ(heartbeats(), 1u);
}

// Without a llama instance the node never pauses for outside load, and a paused monitor waits
// for one to be loaded again before it resumes.
TEST_F(ExternalLoadTest, OnlyALlamaNodePausesAndResumes) {
  auto tts = add("tts", engine::EngineType::AudioCpp, 8101);
  EXPECT_EQ(run(utils({0, 95, 95, 95, 95})), ".....");
  EXPECT_FALSE(tts->gate->paused());
  EXPECT_EQ(heartbeats(), 0u);

  add("m", engine::EngineType::LlamaCpp, 8100);
  fx.state.llama_status.set(core::LlamaStatus::ready());
  std::vector<Sample> script = utils({0, 95, 95, 95});
  script.push_back({40, [&] { engine::registry_remove(app, "m"); }});
  for (int i = 0; i < 4; ++i) script.push_back({40});
  script.push_back({40, [&] { add("m2", engine::EngineType::LlamaCpp, 8102); }});
  for (int i = 0; i < 3; ++i) script.push_back({40});
  EXPECT_EQ(run(script), "...PPPPPPPPP.");
}

TEST_F(ExternalLoadTest, SamplingSettings) {
  add("m", engine::EngineType::LlamaCpp, 8100);
  // A period of 0 samples every second; zero beats count as one.
  fx.state.concurrency_limits.with([](core::ConcurrencyLimits& l) {
    l.gpuExternalSampleSec = 0;
    l.gpuExternalPauseBeats = 0;
    l.gpuExternalResumeBeats = 0;
  });
  EXPECT_EQ(run(utils({0, 95, 40, 95})), ".P.P");
  EXPECT_EQ(sample_times, (std::vector<double>{0, 1, 2, 3}));

  // Changed thresholds apply from the next sample on.
  fx.state.llama_status.set(core::LlamaStatus::ready());
  fx.state.concurrency_limits.set(core::ConcurrencyLimits{});
  std::vector<Sample> script = utils({0, 70, 70});
  script.push_back({70, [&] { fx.state.concurrency_limits.with([](core::ConcurrencyLimits& l) { l.gpuExternalPauseUtil = 60; }); }});
  for (int i = 0; i < 3; ++i) script.push_back({70});
  EXPECT_EQ(run(script), "......P");
}

// Thresholds under which a quiet sample could never resume (resume 0: no utilisation is below
// it) are not used, whatever put them in the state: the built-in pair decides, so an idle GPU
// never pauses the node for good.
TEST_F(ExternalLoadTest, APairThatCouldNeverResumeIsNotUsed) {
  add("m", engine::EngineType::LlamaCpp, 8100);
  fx.state.concurrency_limits.with([](core::ConcurrencyLimits& l) {
    l.gpuExternalPauseUtil = 0;
    l.gpuExternalResumeUtil = 0;
  });
  EXPECT_EQ(run(utils({0, 0, 0, 0, 0})), ".....");
  EXPECT_TRUE(load_events().empty());
}

TEST_F(ExternalLoadTest, UnreadableSamples) {
  add("m", engine::EngineType::LlamaCpp, 8100);
  // Unreadable at the start: the monitor does not run.
  EXPECT_EQ(run({Sample{std::nullopt}, Sample{95}}), "");
  EXPECT_TRUE(logs.contains("external load monitor disabled: gpu util unavailable"));
  EXPECT_FALSE(logs.contains("external load monitor spawned"));

  // Later, an unreadable sample is skipped and keeps the streak.
  EXPECT_EQ(run({Sample{0}, Sample{95}, Sample{95}, Sample{std::nullopt}, Sample{95}}), "....P");
}

// A new monitor replaces the running one; admission paused by the old one is reopened, since
// the new monitor starts not paused and would never lift that pause itself.
TEST_F(ExternalLoadTest, ANewMonitorReplacesTheOldOne) {
  auto inst = add("m", engine::EngineType::LlamaCpp, 8100);
  model::test::edit_hooks(fx.state, [&](Hooks& mh) {
    mh.sample_gpu_util = [] { return std::optional<std::uint32_t>(95); };
  });
  spawn_external_load_monitor(app);
  auto first = fx.state.external_load_task.get();
  // The flag is set before the event goes out: wait for the event itself.
  ASSERT_TRUE(wait_until([&] { return load_events().size() == 1; }));
  ASSERT_TRUE(inst->gate->paused());

  model::test::edit_hooks(fx.state, [&](Hooks& mh) {
    mh.sample_gpu_util = [] { return std::optional<std::uint32_t>(0); };
  });
  spawn_external_load_monitor(app);
  EXPECT_TRUE(wait_until([&] { return first->is_finished(); }));
  auto second = fx.state.external_load_task.get();
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->is_finished());
  EXPECT_FALSE(fx.state.external_load_paused.load());
  EXPECT_FALSE(inst->gate->paused());
  EXPECT_EQ(load_events(), (std::vector<std::string>{R"({"paused":true})", R"({"paused":false})"}));
}

}  // namespace
}  // namespace orvanta::model::external_load
