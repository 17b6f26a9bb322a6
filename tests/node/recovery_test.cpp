#include "engine/registry.hpp"
#include "node/messages.hpp"
#include "node/recovery.hpp"
#include "support.hpp"

namespace orvanta::node::test {
namespace {

// A clock whose ack waits end at once (as if 90 s had passed) and whose pauses hold until the
// waiting task is aborted.
class PauseHoldingClock final : public util::Clock {
 public:
  steady_point now() const override { return std::chrono::steady_clock::now(); }
  system_point system_now() const override { return std::chrono::system_clock::now(); }
  util::Task<void> sleep(std::chrono::steady_clock::duration d) override {
    if (d == recovery::kAckWait) co_return;
    pauses_.fetch_add(1);
    auto w = hold_.notified();
    co_await std::move(w);
  }
  int pauses() const { return pauses_.load(); }

 private:
  std::atomic<int> pauses_{0};
  util::Notify hold_;
};

// A clock whose pauses end at once and whose ack waits last until the answer arrives.
class AckWaitingClock final : public util::Clock {
 public:
  steady_point now() const override { return std::chrono::steady_clock::now(); }
  system_point system_now() const override { return std::chrono::system_clock::now(); }
  util::Task<void> sleep(std::chrono::steady_clock::duration d) override {
    if (d != recovery::kAckWait) co_return;
    auto w = hold_.notified();
    co_await std::move(w);
  }

 private:
  util::Notify hold_;
};

class RecoveryTest : public NodeTest {
 protected:
  std::atomic<int> restarts{0}, hard_restarts{0}, probes{0};
  std::vector<std::string> probed;
  std::mutex mu;

  void SetUp() override {
    NodeTest::SetUp();
    ModelControlFns h;
    h.primary_slot_sized_startup_for_mode = [](core::AppHandle a,
                                               inference::ConcurrencyMode) -> std::optional<PrimarySlotSizedStartup> {
      auto p = engine::primary_slot_sized(a);
      if (!p) return std::nullopt;
      return PrimarySlotSizedStartup{p->model_id};
    };
    h.soft_restart_in_current_mode = [this](core::AppHandle, engine::InstancePtr) -> util::Task<Status<>> {
      restarts++;
      co_return Status<>{};
    };
    h.run_self_probe_for = [this](core::AppHandle, engine::InstancePtr i) -> util::Task<void> {
      probes++;
      std::lock_guard g(mu);
      probed.push_back(i->model_id);
      co_return;
    };
    set_model_control(fx.state, h);
    testing::MediatorFns lifecycle;
    lifecycle.hard_restart = [this](core::AppHandle, engine::InstancePtr) -> util::Task<Status<>> {
      hard_restarts++;
      co_return Status<>{};
    };
    testing::set_mediator(fx.state, lifecycle);
  }
  std::size_t registers() { return sent_of_type("register").size(); }
  bool finished() {
    return !fx.state.recovery_task.get().has_value();
  }
  std::vector<json::json> progress() {
    std::vector<json::json> out;
    for (const auto& e : fx.shell.events_named("recovery-progress")) out.push_back(e.payload);
    return out;
  }
  std::vector<std::string> failures() {
    std::vector<std::string> out;
    for (const auto& e : fx.shell.events_named("recovery-failed")) out.push_back(e.payload["message"]);
    return out;
  }
};

TEST_F(RecoveryTest, ProbeFailureRestartsProbesRegistersAndEndsOnAcceptance) {
  add_instance("qwen", engine::EngineType::LlamaCpp, 2, 8100);
  fx.state.primary_model.set("qwen");
  recovery::start_recovery(app, "PROBE_FAILED");
  recovery::start_recovery(app, "ADMIN_FORCE_OFFLINE");  // ignored while one runs
  ASSERT_TRUE(wait_until([&] { return registers() == 1; }));
  recovery::on_register_result(app, true, "");
  ASSERT_TRUE(wait_until([&] { return finished(); }));
  EXPECT_EQ(progress(), std::vector<json::json>{(json::json{{"attempt", 1}, {"max", 6}})});
  EXPECT_TRUE(failures().empty());
  EXPECT_EQ(restarts.load(), 1);
  EXPECT_EQ(hard_restarts.load(), 0);
  EXPECT_EQ(probes.load(), 1);
  EXPECT_EQ(log_count("recovery already running, duplicate node_evicted ignored, code=ADMIN_FORCE_OFFLINE"), 1u);
  EXPECT_EQ(log_count("recovery succeeded at attempt 1"), 1u);
  auto acked = fx.shell.events_named("recovery-register-acked");
  ASSERT_EQ(acked.size(), 1u);
  EXPECT_EQ(acked[0].payload, (json::json{{"success", true}, {"code", ""}}));
}

TEST_F(RecoveryTest, RejectionCodesDecideTheNextStepOrTheEnd) {
  add_instance("qwen", engine::EngineType::LlamaCpp, 2, 8100);
  fx.state.primary_model.set("qwen");
  util::set_clock(std::make_shared<AckWaitingClock>());
  recovery::start_recovery(app, "SOMETHING_ELSE");  // registers again, nothing restarted
  ASSERT_TRUE(wait_until([&] { return registers() == 1; }));
  EXPECT_EQ(restarts.load(), 0);
  recovery::on_register_result(app, false, "PROBE_TIMEOUT");  // the next attempt restarts
  ASSERT_TRUE(wait_until([&] { return registers() == 2; }));
  EXPECT_EQ(restarts.load(), 1);
  recovery::on_register_result(app, false, "CLIENT_VERSION_OUTDATED");
  ASSERT_TRUE(wait_until([&] { return finished(); }));
  EXPECT_EQ(failures(), std::vector<std::string>{"自动恢复未成功：需升级客户端/引擎后重试"});
  EXPECT_EQ(progress().size(), 2u);
}

TEST_F(RecoveryTest, SixSilentAttemptsOnAVirtualClockThenGivesUp) {
  add_instance("tts", engine::EngineType::AudioCpp, 1, 8101);
  auto clock = std::make_shared<util::TestClock>();
  util::set_clock(clock);
  auto t0 = clock->now();
  recovery::start_recovery(app, "UNKNOWN");
  ASSERT_TRUE(wait_until([&] { return finished(); }));
  EXPECT_EQ(failures(), std::vector<std::string>{"自动恢复未成功，需手动处理"});
  auto p = progress();
  ASSERT_EQ(p.size(), 6u);
  EXPECT_EQ(p.back(), (json::json{{"attempt", 6}, {"max", 6}}));
  EXPECT_EQ(registers(), 6u);
  EXPECT_EQ(log_count("no ack in 90s, treating as failed attempt"), 6u);
  EXPECT_EQ(log_count("recovery exhausted after 6 attempts, code=UNKNOWN"), 1u);
  // Six waits of 90 s and the pauses 30, 60, 300, 900 and 1800 s.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(clock->now() - t0).count(), 6 * 90 + 3090);
}

TEST_F(RecoveryTest, GoingOfflineDuringAPauseEndsWithoutAFailureEvent) {
  add_instance("qwen", engine::EngineType::LlamaCpp, 2, 8100);
  fx.state.primary_model.set("qwen");
  auto clock = std::make_shared<PauseHoldingClock>();
  util::set_clock(clock);
  recovery::start_recovery(app, "UNKNOWN");
  ASSERT_TRUE(wait_until([&] { return clock->pauses() == 1; }));
  auto handle = fx.state.recovery_task.get();
  ASSERT_TRUE(handle.has_value());
  recovery::abort_recovery(app);
  ASSERT_TRUE(wait_until([&] { return handle->is_finished(); }));
  EXPECT_TRUE(failures().empty());
  EXPECT_FALSE(fx.state.recovery_task.get().has_value());
  EXPECT_EQ(progress().size(), 1u);
}

TEST_F(RecoveryTest, EndsWhenTheStateLeavesNothingToRecover) {
  struct Case {
    const char* name;
    bool stop_flag;
    bool llama_loaded;
    bool speech_loaded;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"link stopped", true, true, false, "UNKNOWN", "已停止共享，自动恢复退出"},
      {"nothing loaded", false, false, false, "UNKNOWN", "自动恢复退出：模型未加载，请手动开始共享"},
      {"restart code with only speech loaded", false, false, true, "PROBE_EMPTY",
       "自动恢复未成功：引擎重启失败，请手动重启客户端"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fx.state.engines.set({});
    fx.state.primary_model.set(std::nullopt);
    fx.state.link_stop_requested.set(c.stop_flag);
    if (c.llama_loaded) {
      add_instance("qwen", engine::EngineType::LlamaCpp, 2, 8100);
      fx.state.primary_model.set("qwen");
    }
    if (c.speech_loaded) add_instance("tts", engine::EngineType::AudioCpp, 1, 8101);
    auto before = failures().size();
    recovery::start_recovery(app, c.code);
    ASSERT_TRUE(wait_until([&] { return failures().size() == before + 1 && finished(); }));
    EXPECT_EQ(failures().back(), c.message);
  }
  EXPECT_EQ(log_count("recovery attempt 1: engine restart skipped (no startup context)"), 1u);
}

TEST_F(RecoveryTest, AdminForceOfflineResetsSpeechEnginesAndRestartsLlamaHard) {
  auto tts = add_instance("tts", engine::EngineType::AudioCpp, 1, 8101);
  tts->failure_count = 4;
  tts->trip_count = 2;
  add_instance("qwen", engine::EngineType::LlamaCpp, 2, 8100);
  fx.state.primary_model.set("qwen");
  recovery::start_recovery(app, "ADMIN_FORCE_OFFLINE");
  ASSERT_TRUE(wait_until([&] { return registers() == 1; }));
  recovery::on_register_result(app, true, "");
  ASSERT_TRUE(wait_until([&] { return finished(); }));
  EXPECT_EQ(tts->failure_count.load(), 0u);
  EXPECT_EQ(tts->trip_count.load(), 0u);
  EXPECT_FALSE(tts->gate->paused());
  EXPECT_TRUE(tts->probe_failed.load());  // set until a probe clears it
  EXPECT_EQ(hard_restarts.load(), 1);
  EXPECT_EQ(restarts.load(), 0);
  std::lock_guard g(mu);
  std::sort(probed.begin(), probed.end());
  EXPECT_EQ(probed, (std::vector<std::string>{"qwen", "tts"}));
}

}  // namespace
}  // namespace orvanta::node::test
