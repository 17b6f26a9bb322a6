// Going offline when nothing is loaded, and the self-report of a model over a link that is
// still coming up.
#include <gtest/gtest.h>

#include "fakes/wait.hpp"
#include "lifecycle_support.hpp"
#include "node/loaded_report.hpp"
#include "task/report.hpp"
#include "util/log.hpp"
#include "ws/dispatch.hpp"

namespace orvanta::model::test {
namespace {

using engine::EngineType;

class OfflineTest : public LifecycleTest {
 protected:
  std::shared_ptr<util::UnboundedQueue<std::string>> queue = std::make_shared<util::UnboundedQueue<std::string>>();
  log::Capture logs;
  std::shared_ptr<std::atomic<int>> upgrade_count = std::make_shared<std::atomic<int>>(0);
  std::atomic<int>& upgrades = *upgrade_count;

  // A coroutine of its own: a capturing lambda coroutine would outlive its closure.
  static util::Task<void> count_upgrade(std::shared_ptr<std::atomic<int>> n) {
    *n += 1;
    co_return;
  }

  void SetUp() override {
    LifecycleTest::SetUp();
    fx.state.ws_sender.set(queue);
    fx.state.ws_status.set(core::WsStatus::Connected);
    model::test::edit_hooks(fx.state, [&](Hooks& mh) {
      mh.run_deferred_upgrade = [n = upgrade_count](core::AppHandle) { return count_upgrade(n); };
    });
  }
  void TearDown() override {
    util::set_clock(nullptr);
    LifecycleTest::TearDown();
  }
  std::vector<std::string> sent_types() {
    std::vector<std::string> out;
    while (auto t = queue->try_pop()) out.push_back(json::json::parse(*t).value("type", ""));
    return out;
  }
  std::vector<std::string> offline_events() const {
    std::vector<std::string> out;
    for (const auto& e : fx.shell.events()) {
      if (e.name == "node-id-changed") out.push_back("node-id:" + e.payload["node_id"].dump());
      if (e.name == "llama-status-changed") out.push_back("llama:" + e.payload["status"].get<std::string>());
    }
    return out;
  }
  static bool wait_until(const std::function<bool()>& pred) { return orvanta::testing::wait_until(pred); }
  static bool wait_until_finished(const util::TaskHandle& h) {
    return wait_until([&] { return h.is_finished(); });
  }
  bool wait_upgrades(int n) {
    for (int i = 0; i < 2000 && upgrades.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return upgrades.load() >= n;
  }
};

TEST_F(OfflineTest, TailDeregistersStopsTheLinkAndAbortsRecovery) {
  fx.state.node_id.set(9);
  fx.state.llama_status.set(core::LlamaStatus::failed("x"));
  auto recovery = util::spawn_task(fx.runtime.executor(), util::sleep_for(std::chrono::hours(1)), "recovery");
  fx.state.recovery_task.set(recovery);
  go_offline_after_models_stopped(app);
  EXPECT_EQ(sent_types(), std::vector<std::string>{"deregister"});
  EXPECT_TRUE(fx.state.link_stop_requested.get());
  EXPECT_EQ(fx.state.ws_status.get(), core::WsStatus::Disconnected);
  EXPECT_FALSE(fx.state.node_id.get());
  EXPECT_FALSE(fx.state.recovery_task.get());
  EXPECT_TRUE(wait_until_finished(recovery));
  EXPECT_TRUE(logs.contains("recovery loop aborted by node offline"));
  EXPECT_EQ(fx.state.llama_status.get(), core::LlamaStatus::stopped());
  EXPECT_EQ(offline_events(), (std::vector<std::string>{"node-id:null", "llama:stopped", "llama:stopped"}));
  EXPECT_EQ(upgrades.load(), 0);
}

TEST_F(OfflineTest, TailWithoutNodeIdOrRecoveryStillGoesOffline) {
  go_offline_after_models_stopped(app);
  EXPECT_TRUE(sent_types().empty());
  EXPECT_TRUE(fx.state.link_stop_requested.get());
  EXPECT_FALSE(logs.contains("recovery loop aborted"));
  EXPECT_EQ(offline_events(), (std::vector<std::string>{"node-id:null", "llama:stopped", "llama:stopped"}));
}

TEST_F(OfflineTest, DeferredUpgradeRunsOncePerDeferral) {
  fx.state.engine_upgrade_deferred.store(true);
  go_offline_after_models_stopped(app);
  ASSERT_TRUE(wait_upgrades(1));
  EXPECT_FALSE(fx.state.engine_upgrade_deferred.load());
  go_offline_after_models_stopped(app);
  // A second deferral runs a second pass; the offline in between ran none.
  fx.state.engine_upgrade_deferred.store(true);
  go_offline_after_models_stopped(app);
  ASSERT_TRUE(wait_upgrades(2));
  run(util::sleep_for(std::chrono::milliseconds(0)));
  EXPECT_EQ(upgrades.load(), 2);
}

TEST_F(OfflineTest, OfflineOnlyWhenTheRegistryIsEmpty) {
  fx.state.node_id.set(3);
  ASSERT_TRUE(engine::registry_insert(app, instance("m")).ok());
  try_node_offline_if_empty(app);
  EXPECT_FALSE(fx.state.link_stop_requested.get());
  EXPECT_EQ(fx.state.node_id.get(), std::optional<std::int64_t>(3));
  EXPECT_FALSE(logs.contains("注册表已空"));

  engine::registry_remove(app, "m");
  try_node_offline_if_empty(app);
  EXPECT_TRUE(fx.state.link_stop_requested.get());
  EXPECT_FALSE(fx.state.node_id.get());
  EXPECT_TRUE(logs.contains("注册表已空，执行节点级下线"));
}

TEST_F(OfflineTest, OfflineCheckWaitsForTheLifecycleLock) {
  // While a load holds the lifecycle lock, the check does not run; it runs once the lock is
  // free.
  fx.state.node_id.set(3);
  auto guard = run(fx.state.lifecycle_lock.lock());
  try_node_offline_if_empty(app);
  EXPECT_FALSE(fx.state.link_stop_requested.get());
  EXPECT_EQ(fx.state.node_id.get(), std::optional<std::int64_t>(3));
  guard.unlock();
  EXPECT_TRUE(wait_until([&] { return fx.state.link_stop_requested.get(); }));
  EXPECT_FALSE(fx.state.node_id.get());
}

// Several paths may retire instances (a take-down, the registration replay's removal, an
// unload); each checks, and only the first to find the registry empty takes the node offline.
// A load that brings the node back (clearing the link-stop flag) makes a later check count again.
TEST_F(OfflineTest, OnlyTheFirstCheckOnAnEmptyRegistryGoesOffline) {
  struct Step {
    const char* name;
    bool node_back;  // a load started the link again before this check
    std::vector<std::string> sent;
    std::vector<std::string> events;
  };
  const std::vector<std::string> offline = {"node-id:null", "llama:stopped", "llama:stopped"};
  const std::vector<Step> steps = {
      {"first check", false, {"deregister"}, offline},
      {"second check", false, {}, {}},
      {"after a load brought the node back", true, {"deregister"}, offline},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.node_back) {
      fx.state.link_stop_requested.set(false);
      queue = std::make_shared<util::UnboundedQueue<std::string>>();  // the new connection's
      fx.state.ws_sender.set(queue);
    }
    fx.state.node_id.set(3);
    const std::size_t before = offline_events().size();
    try_node_offline_if_empty(app);
    EXPECT_EQ(sent_types(), step.sent);
    std::vector<std::string> events = offline_events();
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(events, step.events);
    EXPECT_TRUE(fx.state.link_stop_requested.get());
  }
}

// Tasks still live when the registry empties are the retired instances' tasks on their way to a
// result: the node goes offline only once the last of them has handed its result to the link.
TEST_F(OfflineTest, GoingOfflineWaitsForTheResultsOfLiveTasks) {
  fx.state.node_id.set(3);
  task::task_live(app, "a");
  task::task_live(app, "b");
  try_node_offline_if_empty(app);
  task::report::fail_fast(app, "a", "x");
  task::task_ended(app, "a");
  EXPECT_FALSE(fx.state.link_stop_requested.get());
  task::report::fail_fast(app, "b", "x");
  task::task_ended(app, "b");
  ASSERT_TRUE(wait_until([&] { return fx.state.link_stop_requested.get(); }));
  EXPECT_EQ(sent_types(), (std::vector<std::string>{"task_result", "task_result", "deregister"}));
  EXPECT_FALSE(fx.state.node_id.get());
}

// While the node waits in the offline tail for its tasks' results, a reconnection of the link
// does not register it again: the node is on its way out, and its one "deregister" ends it.
TEST_F(OfflineTest, AReconnectionInTheOfflineTailDoesNotRegisterTheNode) {
  fx.state.node_id.set(3);
  task::task_live(app, "a");
  try_node_offline_if_empty(app);
  ASSERT_TRUE(wait_until([&] { return logs.contains("registration withdrawn while the node stops sharing"); }));
  ws::routes(app)->connected()(app);  // what the link queues first on its new connection
  task::report::fail_fast(app, "a", "x");
  task::task_ended(app, "a");
  ASSERT_TRUE(wait_until([&] { return fx.state.link_stop_requested.get(); }));
  EXPECT_EQ(sent_types(), (std::vector<std::string>{"task_result", "deregister"}));
  EXPECT_TRUE(logs.contains("REGISTER withheld"));
}

// A task that never ends holds the node back no longer than a task's time-out and a margin, and
// gets its one failed result before the deregister; its own late end sends nothing more.
TEST_F(OfflineTest, ATaskWithoutAnEndHoldsTheOfflineBackOnlyForItsBudget) {
  auto clock = std::make_shared<util::TestClock>();
  util::set_clock(clock);
  fx.state.inference_timeout_sec.set(100);
  fx.state.node_id.set(3);
  task::task_live(app, "stuck");
  const auto t0 = clock->now();
  try_node_offline_if_empty(app);
  ASSERT_TRUE(wait_until([&] { return fx.state.link_stop_requested.get(); }));
  EXPECT_GE(clock->now() - t0, std::chrono::seconds(125));
  EXPECT_EQ(sent_types(), (std::vector<std::string>{"task_result", "deregister"}));
  EXPECT_TRUE(logs.contains("tasks still without a result after 125s failed before the node goes offline: count=1"));
  EXPECT_FALSE(task::end_with_result(app, "stuck", task::TaskOutcome::failed("late"), {}));
  EXPECT_TRUE(sent_types().empty());
  EXPECT_TRUE(fx.state.live_tasks.get().empty());
}

// --- Self-report of a model over a starting link -----------------------------------------------

TEST_F(OfflineTest, LoadedReportOnlyForARegisteredInstanceOnceConnected) {
  util::set_clock(std::make_shared<util::TestClock>());
  fx.state.node_id.set(5);
  auto inst = instance("m");
  ASSERT_TRUE(engine::registry_insert(app, inst).ok());
  struct Case {
    const char* name;
    core::WsStatus status;
    bool stop;
    bool registered;
    bool probe_failed;
    std::vector<std::string> want;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"connected", core::WsStatus::Connected, false, true, false, {"model_status", "heartbeat"},
       "并行首载自报 loaded: model=m"},
      {"probe failed", core::WsStatus::Connected, false, true, true, {"heartbeat"},
       "自检失败，放弃并行首载自报 loaded: model=m"},
      {"unloaded meanwhile", core::WsStatus::Connected, false, false, false, {}, "模型已不在注册表"},
      {"link stopped", core::WsStatus::Connecting, true, true, false, {}, nullptr},
      {"never connected", core::WsStatus::Connecting, false, true, false, {},
       "等待 WS 就绪超时，放弃自报 loaded（等重连 ACK 重放）: model=m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture lines;
    fx.state.ws_status.set(c.status);
    fx.state.link_stop_requested.set(c.stop);
    inst->probe_failed.store(c.probe_failed);
    if (c.registered)
      (void)engine::registry_insert(app, inst);
    else
      engine::registry_remove(app, "m");
    const auto t0 = util::clock().now();
    run(node::report_loaded_when_connected(app, "m"));
    EXPECT_EQ(sent_types(), c.want);
    if (c.log) {
      EXPECT_TRUE(lines.contains(c.log));
    }
    if (std::string(c.name) == "never connected") {
      EXPECT_GE(util::clock().now() - t0, std::chrono::seconds(30));
    }
  }
}

}  // namespace
}  // namespace orvanta::model::test
