// The health watchdog, the take-down, the primary mirror and the failure breaker.
#include <gtest/gtest.h>

#include <thread>

#include "engine/breaker.hpp"
#include "engine/ports.hpp"
#include "engine/watchdog.hpp"
#include "engine_support.hpp"
#include "fakes/http_server.hpp"

namespace orvanta::engine {
namespace {

using testing::AppFixture;
using testing::ClockScope;
using testing::FakeEngineRoot;
using testing::HookLog;
using testing::HookScope;

using testing::free_port;

using testing::wait_until;

// The order of the members matters: `hooks` is built from `fx`, so `fx` has to come first, and it
// is destroyed after `hooks` as members go in reverse order.
struct WatchdogTest : ::testing::Test {
  AppFixture fx;
  HookScope hooks{fx};
  FakeEngineRoot root;
  ClockScope clock{0.005};  // the 10 s period passes in 50 ms

  InstancePtr started_instance(const std::string& model, EngineType type = EngineType::LlamaCpp) {
    auto inst = testing::bare_instance(model, type, free_port());
    // The lambda captures nothing and takes its arguments by value, so the coroutine's frame owns
    // the handle it uses across the co_await points. The guard `g` keeps the process locked until
    // `start` has finished; the instance is registered after that.
    auto r = fx.runtime.block_on([](core::AppHandle app, SharedProcess h, LaunchSpec s) -> util::Task<Status<>> {
      auto g = co_await h->lock();
      co_return co_await g->start(app, s);
    }(fx.handle(), inst->process, root.launch_spec(inst->port)));
    EXPECT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(registry_insert(fx.handle(), inst).ok());
    return inst;
  }
  // Stops the process but leaves the registry entry, so a test can tell a watchdog that leaves
  // from one that takes the instance down.
  void stop(const InstancePtr& inst) {
    fx.runtime.block_on([](SharedProcess h) -> util::Task<void> {
      auto g = co_await h->lock();
      co_await g->stop();
    }(inst->process));
  }
};

TEST_F(WatchdogTest, ThreeFailedProbesTakeTheInstanceDown) {
  // The readiness probe is answered, then the engine stops answering.
  root.set_control({{"health_script", "200,503"}});
  auto other = testing::bare_instance("other", EngineType::AudioCpp, 9999);
  ASSERT_TRUE(registry_insert(fx.handle(), other).ok());
  auto inst = started_instance("m");
  // The child is taken before the take-down so that this same one can be asked afterwards whether
  // it was reaped.
  auto child = inst->process->try_lock()->child();
  // Has to exist before the watchdog starts, or the "spawned" line checked below would be missed.
  log::Capture cap;
  spawn_instance_watchdog(fx.handle(), inst);

  ASSERT_TRUE(hooks.log->wait_for("offline_if_empty"));
  const std::string url = fmt::format("http://localhost:{}/health", inst->port);
  const std::string reason = fmt::format("引擎探活失败：连续 3 次 {} 不可达", url);
  EXPECT_EQ(root.count_requests("/health"), 4u);  // 1 readiness + 3 watchdog probes
  EXPECT_TRUE(cap.contains(fmt::format("instance watchdog spawned: model=m engine=llama_cpp generation=1 probe={}", url)));
  EXPECT_TRUE(cap.contains(fmt::format("instance watchdog 判定引擎死亡: model=m {}", reason)));
  EXPECT_TRUE(cap.contains("instance_down 完成: model=m 摘池+关闸（其余实例不受影响）"));

  EXPECT_TRUE(child->reaped());  // stopped with SIGKILL
  EXPECT_TRUE(inst->gate->paused());
  EXPECT_TRUE(inst->gate->closed());  // its waiters fail instead of waiting for ever
  EXPECT_FALSE(registry_get(fx.handle(), "m"));
  EXPECT_EQ(registry_get(fx.handle(), "other"), other);  // other instances are untouched
  EXPECT_FALSE(other->gate->paused());
  EXPECT_FALSE(other->gate->closed());
  testing::expect_watchdog_take_down_of_m(fx, *hooks.log, reason);
}

// A probe reads only the status: a ready head whose body never ends keeps the engine alive
// (the body is neither collected nor waited for until the probe's time limit).
TEST_F(WatchdogTest, AReadyHeadWithAnEndlessBodyIsAlive) {
  testing::HttpServer health;
  // Of a body of 8 MiB, 256 KiB are sent before the server stalls. A probe that waited for the
  // rest would run into its time limit and count as a failure.
  testing::Response endless = testing::Response::text(200, std::string(8 << 20, 'x'));
  endless.partial_body = 256 * 1024;
  endless.after_partial = testing::Response::After::Stall;
  health.route("GET", "/health", endless);
  // No engine is started here: the instance just carries the port of the test's own server, and
  // that is where the probes go.
  auto inst = testing::bare_instance("m", EngineType::LlamaCpp, health.port());
  ASSERT_TRUE(registry_insert(fx.handle(), inst).ok());
  log::Capture cap;
  spawn_instance_watchdog(fx.handle(), inst);

  // Probes run one after another: once the fifth has arrived, four were judged.
  ASSERT_TRUE(health.wait_for_requests_to("GET", "/health", 5, std::chrono::seconds(30)));
  // Four judged probes are one more than the three failures that would have taken the instance
  // down.
  EXPECT_FALSE(inst->taken_down.load());
  EXPECT_EQ(registry_get(fx.handle(), "m"), inst);

  // A changed generation tells the watchdog to leave. The test waits for that, because `health` is
  // a local and would otherwise be gone while probes may still run.
  inst->generation->fetch_add(1);
  ASSERT_TRUE(wait_until([&] { return cap.contains("instance watchdog exiting"); }));
}

TEST_F(WatchdogTest, AFailureBetweenGoodProbesIsForgotten) {
  // After the readiness 200 come pairs of 503, each followed by a 200, so the run of failures goes
  // 1, 2, 0 three times and does not reach 3. A watchdog that added failures up would act at the
  // fifth request.
  root.set_control({{"health_script", "200,503,503,200,503,503,200,503,503,200"}});
  auto inst = started_instance("m");
  spawn_instance_watchdog(fx.handle(), inst);
  ASSERT_TRUE(wait_until([&] { return root.count_requests("/health") >= 10; }));
  EXPECT_EQ(registry_get(fx.handle(), "m"), inst);
  log::Capture cap;
  stop(inst);  // an unload: the watchdog sees the new generation at its next tick
  ASSERT_TRUE(wait_until([&] { return cap.contains("instance watchdog exiting, engine replaced/stopped (generation 1 -> 2)"); }));
  EXPECT_TRUE(hooks.log->all().empty());
  EXPECT_EQ(registry_get(fx.handle(), "m"), inst);
}

TEST_F(WatchdogTest, OcrEngineIsProbedAtHealthz) {
  auto inst = started_instance("ocr", EngineType::RapidocrOnnx);
  log::Capture cap;
  spawn_instance_watchdog(fx.handle(), inst);
  ASSERT_TRUE(hooks.log->wait_for("offline_if_empty"));  // the fake has no /healthz: three failures
  EXPECT_TRUE(cap.contains(fmt::format("probe=http://localhost:{}/healthz", inst->port)));
  // Exactly the three watchdog probes: the readiness check of the start does not go to this path.
  EXPECT_EQ(root.count_requests("/healthz"), 3u);
}

TEST_F(WatchdogTest, TakeDownRunsOnceAndSparesANewerInstance) {
  auto app = fx.handle();
  auto old_inst = testing::bare_instance("m", EngineType::LlamaCpp, 8200);
  ASSERT_TRUE(registry_insert(app, old_inst).ok());
  fx.runtime.block_on(instance_down(app, old_inst, "first"));
  EXPECT_FALSE(registry_get(app, "m"));
  auto newer = testing::bare_instance("m", EngineType::LlamaCpp, 8201);
  ASSERT_TRUE(registry_insert(app, newer).ok());
  // Remembers how many hook calls the first take-down made; the two further calls of
  // `instance_down` must add none.
  auto calls = hooks.log->all().size();

  // The newer instance has the same model name, so a take-down that went by name would remove it.
  fx.runtime.block_on(instance_down(app, old_inst, "late"));  // a late watchdog or breaker
  EXPECT_EQ(registry_get(app, "m"), newer);
  EXPECT_EQ(hooks.log->all().size(), calls);

  // Unlike `old_inst`, this one was not taken down before, so its own gate is paused, but the
  // registry entry and the hooks are left alone because the entry belongs to `newer`.
  auto stale = testing::bare_instance("m", EngineType::LlamaCpp, 8202);  // never registered
  fx.runtime.block_on(instance_down(app, stale, "stale"));
  EXPECT_EQ(registry_get(app, "m"), newer);
  EXPECT_FALSE(newer->gate->paused());
  EXPECT_FALSE(newer->gate->closed());
  EXPECT_TRUE(stale->gate->paused());
  EXPECT_EQ(hooks.log->all().size(), calls);
}

TEST_F(WatchdogTest, MirrorFollowsTheLowestLlamaPort) {
  auto app = fx.handle();
  // With an empty registry there is no primary model and the status is stopped, yet both events
  // are sent.
  sync_primary_mirror(app);
  EXPECT_FALSE(fx.state.primary_model.get());
  EXPECT_EQ(fx.state.llama_status.get(), core::LlamaStatus::stopped());
  // The ports are chosen so that simpler rules give a wrong answer: "b" is inserted first, and the
  // lowest port of all, 8090, belongs to an AudioCpp engine and must be passed over. The primary
  // is "a" at 8091.
  ASSERT_TRUE(registry_insert(app, testing::bare_instance("b", EngineType::LlamaCpp, 8092)).ok());
  ASSERT_TRUE(registry_insert(app, testing::bare_instance("a", EngineType::LlamaCpp, 8091)).ok());
  ASSERT_TRUE(registry_insert(app, testing::bare_instance("tts", EngineType::AudioCpp, 8090)).ok());
  // Puts a stale failure in place, so the ready status checked below can come only from the sync.
  fx.state.llama_status.set(core::LlamaStatus::failed("x"));
  sync_primary_mirror(app);
  EXPECT_EQ(fx.state.primary_model.get(), "a");
  EXPECT_EQ(fx.state.llama_status.get(), core::LlamaStatus::ready());
  auto events = fx.shell.events();
  // Two syncs send two events each, the status first and the model event after it, so events[2] is
  // the status of the second sync.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].name, "llama-status-changed");
  EXPECT_EQ(json::dump(events[0].payload), R"({"status":"stopped"})");
  EXPECT_EQ(events[1].name, "model-status-changed");
  EXPECT_EQ(json::dump(events[1].payload), R"({"reload":true})");
  EXPECT_EQ(json::dump(events[2].payload), R"({"status":"ready"})");
}

// ---------------------------------------------------------------------------------------------

struct BreakerTest : ::testing::Test {
  AppFixture fx;
  HookScope hooks{fx};
  ClockScope clock;
  InstancePtr inst = testing::bare_instance("m", EngineType::LlamaCpp, 8300);
  BreakerTest() { EXPECT_TRUE(registry_insert(fx.handle(), inst).ok()); }

  // Moves the test clock to the given time after the start, then reports one failure. The clock is
  // only moved forward, so the calls in a test have to use rising times.
  void fail_at(std::uint64_t ms_since_start) {
    auto target = start_ + std::chrono::milliseconds(ms_since_start);
    auto now = clock.clock->now();
    if (target > now) clock.clock->advance(target - now);
    note_engine_failure(fx.handle(), inst);
  }
  // The restart hook is logged before the trip has ended. Waiting for the flag to clear lets a
  // test read `trip_count` and report new failures without racing the trip. A failed ASSERT leaves
  // just this helper, not the calling test.
  void wait_trip_done() {
    ASSERT_TRUE(wait_until([&] { return !inst->tripping.load(); }));
  }
  // Declared after `clock` because its initializer reads it, and members are built in the order of
  // their declaration.
  std::chrono::steady_clock::time_point start_ = clock.clock->now();
};

TEST_F(BreakerTest, ThreeFailuresInTheWindowTrip) {
  log::Capture cap;
  fail_at(0);
  EXPECT_EQ(inst->failure_count.load(), 1u);
  fail_at(100'000);
  EXPECT_EQ(inst->failure_count.load(), 2u);
  fail_at(200'000);
  // The third failure resets the count before the call returns, while the restart runs on its own;
  // hence the waits that follow.
  EXPECT_EQ(inst->failure_count.load(), 0u);
  ASSERT_TRUE(hooks.log->wait_for("restart"));
  wait_trip_done();
  EXPECT_EQ(inst->trip_count.load(), 1u);
  EXPECT_EQ(hooks.log->all(), (std::vector<HookLog::Call>{
                                  {"error_report", "engine_breaker", "m: 连续 3 次引擎层错误，自动重启"},
                                  {"restart", "m"},
                              }));
  EXPECT_TRUE(cap.contains("引擎连续 3 次推理失败，触发熔断重启: model=m"));
  EXPECT_TRUE(cap.contains("熔断硬重启完成（第 1 次）: model=m"));
}

TEST_F(BreakerTest, FailuresFarApartStartOver) {
  fail_at(0);
  fail_at(100'000);
  // This is 300,001 ms after the second failure, so both earlier ones are dropped and the count is
  // 1 again, not 3.
  fail_at(400'001);
  EXPECT_EQ(inst->failure_count.load(), 1u);
  EXPECT_TRUE(hooks.log->all().empty());
}

TEST_F(BreakerTest, NoSecondTripWithinTheDistance) {
  fail_at(0);
  fail_at(1);
  fail_at(2);
  ASSERT_TRUE(hooks.log->wait_for("restart"));
  wait_trip_done();
  auto calls = hooks.log->all().size();
  fail_at(100'000);
  fail_at(150'000);
  fail_at(200'002);  // third failure 200 s after the trip
  // The third failure clears the count even though no trip follows, so failures held back this way
  // do not add up for later.
  EXPECT_EQ(inst->failure_count.load(), 0u);
  EXPECT_EQ(hooks.log->all().size(), calls);
  EXPECT_EQ(inst->trip_count.load(), 1u);
}

TEST_F(BreakerTest, FourthTripTakesTheInstanceDown) {
  for (int trip_no = 0; trip_no < 4; ++trip_no) {
    // Rounds are 400 s apart, so neither the failure window nor the distance between trips, which
    // 200 s does not satisfy, holds back a trip.
    std::uint64_t base = static_cast<std::uint64_t>(trip_no) * 400'000;
    fail_at(base);
    fail_at(base + 1);
    fail_at(base + 2);
    // The fourth trip calls no restart, so waiting for one would fail; its end shows in the
    // offline hook after the loop.
    if (trip_no < 3) {
      ASSERT_TRUE(hooks.log->wait_for("restart", static_cast<std::size_t>(trip_no) + 1));
      wait_trip_done();
    }
  }
  ASSERT_TRUE(hooks.log->wait_for("offline_if_empty"));
  wait_trip_done();
  EXPECT_EQ(hooks.log->named("restart").size(), 3u);
  EXPECT_FALSE(registry_get(fx.handle(), "m"));
  auto reports = hooks.log->named("error_report");
  ASSERT_FALSE(reports.empty());
  // The earlier trips leave reports too, so the one for the take-down is the last.
  EXPECT_EQ(reports.back().b, "m: 熔断累计 4 次：引擎反复坏死");
}

TEST_F(BreakerTest, FailedRestartTakesTheInstanceDownWithItsText) {
  // The first trip already ends in a take-down when its restart fails, and the error's text has to
  // reach both the report and the event.
  hooks.lifecycle->restart_result = [] { return Status<>(err_text("显存不足")); };
  fail_at(0);
  fail_at(1);
  fail_at(2);
  ASSERT_TRUE(hooks.log->wait_for("offline_if_empty"));
  wait_trip_done();
  EXPECT_EQ(hooks.log->named("error_report").back().b, "m: 显存不足");
  auto ev = fx.shell.events_named("model-status-changed");
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().payload["message"], "显存不足");
}

}  // namespace
}  // namespace orvanta::engine
