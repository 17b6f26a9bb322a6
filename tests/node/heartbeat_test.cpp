#include <cstdlib>

#include "engine/registry.hpp"
#include "fakes/gpu_tools.hpp"
#include "node/heartbeat.hpp"
#include "node/messages.hpp"
#include "support.hpp"

namespace orvanta::node::test {
namespace {

class HeartbeatTest : public NodeTest {};

// Makes the fake NVIDIA library's named queries fail while it lives.
struct ScopedNvmlFailure {
  explicit ScopedNvmlFailure(const char* queries) { ::setenv("FAKE_NVML_FAIL", queries, 1); }
  ~ScopedNvmlFailure() { ::unsetenv("FAKE_NVML_FAIL"); }
};

// t_idle 10 tok/s: a seed of 10·n tok/s makes the calibrator allow n requests.
TEST_F(HeartbeatTest, HysteresisTable) {
  struct Case {
    const char* name;
    std::uint32_t hysteresis_beats;
    std::uint32_t mode_cap;
    std::uint32_t launch;
    std::vector<std::uint32_t> allowed;  // n per beat
    std::vector<std::uint32_t> effective;  // after each beat
  };
  const Case cases[] = {
      {"applied on the third equal beat", 3, 16, 8, {4, 4, 4, 4}, {2, 2, 4, 4}},
      {"alternating targets never apply", 3, 16, 8, {4, 3, 4, 3, 4, 3}, {2, 2, 2, 2, 2, 2}},
      {"zero beats apply at once", 0, 16, 8, {5}, {5}},
      {"one beat applies at once", 1, 16, 8, {6, 3}, {6, 3}},
      {"a mode cap of 0 caps at 1", 1, 0, 8, {6}, {1}},
      {"launch concurrency bounds the target", 1, 16, 3, {7}, {3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fx.state.engines.set({});
    auto limits = inference::ConcurrencyLimits{};
    limits.hysteresisBeats = c.hysteresis_beats;
    limits.idle.modeCap = c.mode_cap;
    fx.state.concurrency_limits.set(limits);
    auto inst = add_instance("qwen", engine::EngineType::LlamaCpp, 2);
    inst->launch_concurrency = c.launch;
    inst->t_idle = 10.0;
    inst->calibrator = inference::ThroughputCalibrator::create(10.0, 0.3);
    auto tts = add_instance("tts", engine::EngineType::AudioCpp, 5);
    for (std::size_t i = 0; i < c.allowed.size(); ++i) {
      inst->calibrator->set_static_tok_s(10.0 * c.allowed[i]);
      std::uint32_t total = recompute_effective_concurrency(app);
      EXPECT_EQ(inst->effective_concurrency.load(), c.effective[i]) << "beat " << i;
      EXPECT_EQ(inst->gate->limit(), std::max(1u, c.effective[i])) << "beat " << i;
      EXPECT_EQ(total, c.effective[i] + 5) << "beat " << i;
    }
    EXPECT_EQ(tts->effective_concurrency.load(), 5u);  // other engines keep theirs
  }
  EXPECT_EQ(log_count("concurrency adjusted: model=qwen 2 -> 4 (launch=8 n_compute=4 mode=idle mode_cap=16 t=10)"), 1u);
  EXPECT_EQ(log_count("mode_cap=0"), 1u);
}

// A restart that sizes the instance anew between the beat's reading of the slot count and its
// write keeps its own numbers: the beat's decision came from the old slots.
TEST_F(HeartbeatTest, ARestartsSizingBetweenTheBeatsReadAndWriteWins) {
  auto limits = inference::ConcurrencyLimits{};
  limits.hysteresisBeats = 1;
  fx.state.concurrency_limits.set(limits);
  auto inst = add_instance("qwen", engine::EngineType::LlamaCpp, 16);
  inst->launch_concurrency = 32;
  inst->t_idle = 10.0;
  inst->calibrator = inference::ThroughputCalibrator::create(10.0, 0.3);
  inst->calibrator->set_static_tok_s(10.0 * 12);  // 12 requests allowed
  int restarts = 0;
  Hooks h;
  h.after_recompute_decision = [&](const engine::InstancePtr& i) {
    if (restarts++ == 0) engine::apply_sizing(*i, 11, 10);  // the restart's write lands here
  };
  set_hooks(fx.state, h);

  recompute_effective_concurrency(app);
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(inst->launch_concurrency.load(), 11u);
  EXPECT_EQ(inst->effective_concurrency.load(), 10u);
  EXPECT_EQ(inst->gate->limit(), 10u);
  EXPECT_EQ(log_count("concurrency adjusted"), 0u);

  // The next beat decides from the new slot count.
  recompute_effective_concurrency(app);
  EXPECT_EQ(inst->effective_concurrency.load(), 11u);
  EXPECT_EQ(inst->gate->limit(), 11u);
  EXPECT_EQ(log_count("concurrency adjusted: model=qwen 10 -> 11 (launch=11 n_compute=12"), 1u);
}

TEST_F(HeartbeatTest, LoopBeatsAtOnceWithMetricsThenByTheIntervals) {
  struct Case {
    std::uint64_t interval, metric_interval;
    std::vector<bool> metrics;  // per beat
  };
  const Case cases[] = {
      {10, 30, {true, false, false, true, false}},
      {0, 2, {true, false, true, false, true}},  // an interval of 0 beats every second
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    taken.clear();
    util::set_clock(std::make_shared<util::TestClock>());
    fx.state.heartbeat_interval_sec.set(c.interval);
    fx.state.metric_interval_sec.set(c.metric_interval);
    fx.state.node_id.set(8);
    Hooks h;
    h.nvml_library = testing::fake_nvml_library().string();  // GPU 0 at 37 %, 5000 MiB in use
    set_hooks(fx.state, h);
    ScopedNvmlFailure no_temperature("temp");
    start_heartbeat(app);
    ASSERT_TRUE(wait_until([&] { return sent_of_type("heartbeat").size() >= c.metrics.size(); }));
    fx.state.node_id.set(std::nullopt);  // the loop ends at its next pass
    ASSERT_TRUE(wait_until([&] { return fx.state.heartbeat_task.get()->is_finished(); }));
    auto beats = sent_of_type("heartbeat");
    for (std::size_t i = 0; i < c.metrics.size(); ++i) {
      auto j = json::json::parse(beats[i]);
      EXPECT_EQ(j.contains("metrics"), c.metrics[i]) << "beat " << i;
      if (j.contains("metrics")) {
        EXPECT_EQ(j["metrics"]["gpuUtil"], 37);
        EXPECT_FALSE(j["metrics"].contains("gpuTempC"));
        EXPECT_EQ(j["metrics"]["vramUsedMb"], 5000);
        EXPECT_EQ(j["metrics"]["launchConcurrency"], 1);
        EXPECT_EQ(j["metrics"]["inflight"], 0);
        EXPECT_TRUE(j["metrics"].contains("cpuUtil"));
        EXPECT_TRUE(j["metrics"].contains("memUsedGb"));
      }
    }
  }
}

TEST_F(HeartbeatTest, ANewStartAbortsTheRunningLoop) {
  util::set_clock(std::make_shared<util::TestClock>(1.0));  // real-time sleeps: the first loop waits
  fx.state.node_id.set(3);
  start_heartbeat(app);
  auto first = *fx.state.heartbeat_task.get();
  ASSERT_TRUE(wait_until([&] { return sent_of_type("heartbeat").size() == 1; }));
  start_heartbeat(app);
  ASSERT_TRUE(wait_until([&] { return first.is_finished() && sent_of_type("heartbeat").size() == 2; }));
  EXPECT_EQ(log_count("aborted stale heartbeat task before respawn"), 1u);
  EXPECT_FALSE(fx.state.heartbeat_task.get()->is_finished());
}

TEST_F(HeartbeatTest, NoConnectionEndsTheLoopWithoutABeat) {
  fx.state.node_id.set(3);
  fx.state.ws_status.set(core::WsStatus::Connecting);
  start_heartbeat(app);
  ASSERT_TRUE(wait_until([&] { return fx.state.heartbeat_task.get()->is_finished(); }));
  EXPECT_TRUE(sent_of_type("heartbeat").empty());
}

}  // namespace
}  // namespace orvanta::node::test
