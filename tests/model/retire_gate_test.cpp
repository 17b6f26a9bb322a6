// Every path that takes an instance out of service for good (unloading, stopping the node, the
// registration replay's removal of an unhealthy engine, the take-down of a dead engine) ends the
// tasks waiting at its gate: each task gets exactly one result, whether it was running, parked at
// the gate or arrived while the instance was being taken out. When the last instance leaves, the
// node goes offline exactly once, whichever of the replay's removal and the take-down comes
// first, and only after every task's result: "deregister" and the link's stop come last.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include "engine/watchdog.hpp"
#include "fakes/http_server.hpp"
#include "fakes/wait.hpp"
#include "held_chat.hpp"
#include "lifecycle_support.hpp"
#include "node/commands.hpp"
#include "node/model_control_fns.hpp"
#include "task/entry.hpp"
#include "util/async.hpp"
#include "ws/dispatch.hpp"

namespace orvanta::model::test {
namespace {

using namespace std::chrono_literals;

using orvanta::testing::wait_until;

class RetireGateTest : public LifecycleTest {
 protected:
  std::shared_ptr<util::UnboundedQueue<std::string>> queue = std::make_shared<util::UnboundedQueue<std::string>>();
  std::shared_ptr<HeldChat> chat = std::make_shared<HeldChat>();
  engine::InstancePtr inst;
  std::vector<json::json> out;

  void SetUp() override {
    LifecycleTest::SetUp();
    fx.state.ws_sender.set(queue);
    fx.state.ws_status.set(core::WsStatus::Connected);
    fx.state.node_id.set(3);
  }
  void TearDown() override {
    chat->release();
    node::test::set_model_control(fx.state);
    LifecycleTest::TearDown();
  }

  // A registered llama instance of "m" with gate limit 1 and the held chat engine.
  void register_instance(std::uint16_t port = 0) {
    inst = instance("m", engine::EngineType::LlamaCpp, {}, port);
    inst->chat = chat;
    ASSERT_TRUE(engine::registry_insert(app, inst).ok());
  }
  void send_task(const std::string& id) { task::handle_task(app, json::parse(chat_task_frame(id)).value()); }
  void drain_queue() {
    while (auto t = queue->try_pop()) out.push_back(json::json::parse(*t));
  }
  std::vector<json::json> results_of(const std::string& id) {
    drain_queue();
    std::vector<json::json> r;
    for (const auto& m : out)
      if (m.value("type", "") == "task_result" && m.value("inferenceId", "") == id) r.push_back(m);
    return r;
  }
  bool sent(const std::string& type, const std::string& status = "") {
    drain_queue();
    for (const auto& m : out)
      if (m.value("type", "") == type && (status.empty() || m.value("status", "") == status)) return true;
    return false;
  }
  // "running" holds the only permit, "parked" waits at the gate.
  void running_and_parked() {
    send_task("running");
    ASSERT_TRUE(wait_until([&] { return chat->entered.load() == 1; }));
    send_task("parked");
    ASSERT_TRUE(wait_until([&] { return inst->gate->waiting() == 1; }));
  }
  // Each task ended with exactly one result; only "running" succeeded.
  void expect_one_result_each(const std::vector<std::string>& failed) {
    ASSERT_TRUE(wait_until([&] { return results_of("running").size() == 1; })) << "the running task got no result";
    EXPECT_EQ(results_of("running")[0]["success"], true);
    for (const auto& id : failed) {
      auto r = results_of(id);
      ASSERT_EQ(r.size(), 1u) << id;
      EXPECT_EQ(r[0]["success"], false) << id;
      EXPECT_EQ(r[0]["errorMessage"], "模型 m 未加载或已卸载") << id;
    }
    EXPECT_EQ(chat->entered.load(), 1);  // none of the others reached the engine
    EXPECT_TRUE(wait_until([&] { return inst->gate->in_flight() == 0; }));
  }
};

TEST_F(RetireGateTest, UnloadEndsParkedTasksAndTasksArrivingDuringItsDrain) {
  register_instance();
  running_and_parked();
  auto unloading = std::async(std::launch::async, [&] { return run(unload_model(app, "m")); });
  // The unload reports the model gone, then drains while "running" still runs.
  ASSERT_TRUE(wait_until([&] { return sent("model_status", "unloaded"); }));
  EXPECT_TRUE(wait_until([&] { return results_of("parked").size() == 1; })) << "the parked task got no result";
  send_task("during-drain");
  EXPECT_TRUE(wait_until([&] { return results_of("during-drain").size() == 1; }))
      << "the task arriving during the drain got no result";
  EXPECT_NE(unloading.wait_for(0s), std::future_status::ready);  // still draining
  chat->release();
  ASSERT_EQ(unloading.wait_for(60s), std::future_status::ready);
  ASSERT_TRUE(unloading.get().ok());
  expect_one_result_each({"parked", "during-drain"});
  EXPECT_FALSE(engine::registry_get(app, "m"));
}

TEST_F(RetireGateTest, StopNodeEndsParkedTasksAndTasksArrivingDuringItsDrain) {
  register_instance();
  running_and_parked();
  node::test::ModelControlFns h;
  h.go_offline_after_models_stopped = [](core::AppHandle) -> util::Task<void> { co_return; };
  node::test::set_model_control(fx.state, h);
  auto stopping = std::async(std::launch::async, [&] { return run(node::stop_node(app)); });
  // The drain's heartbeat: the node reports itself draining and waits for "running".
  ASSERT_TRUE(wait_until([&] { return sent("heartbeat"); }));
  send_task("during-drain");
  // Both are answered at once, while the running task still holds the stop.
  EXPECT_TRUE(wait_until([&] { return results_of("parked").size() == 1 && results_of("during-drain").size() == 1; }))
      << "tasks waiting at the gate got no result";
  EXPECT_EQ(stopping.wait_for(0s), std::future_status::timeout);
  chat->release();
  ASSERT_EQ(stopping.wait_for(60s), std::future_status::ready);
  ASSERT_TRUE(stopping.get().ok());
  expect_one_result_each({"parked", "during-drain"});
  EXPECT_FALSE(engine::registry_get(app, "m"));
}

TEST_F(RetireGateTest, TheReplaysRemovalOfAnUnhealthyInstanceEndsParkedTasks) {
  testing::HttpServer sick;
  sick.route("GET", "/health", testing::Response::text(503, "loading"));
  register_instance(sick.port());
  running_and_parked();
  fx.runtime.block_on(ws::dispatch_text(app, R"({"type":"register_ack","success":true,"nodeId":3})"));
  // The replay runs beside the link's reader.
  EXPECT_TRUE(wait_until([&] { return sent("model_status", "error"); }));
  EXPECT_TRUE(wait_until([&] { return results_of("parked").size() == 1; })) << "the parked task got no result";
  chat->release();
  expect_one_result_each({"parked"});
  EXPECT_FALSE(engine::registry_get(app, "m"));
}

// --- The last instance taken down: offline once, after every result ---------------------------

constexpr int kQueuedTasks = 19;  // behind the one running task
constexpr const char* kAck = R"({"type":"register_ack","success":true,"nodeId":3})";

class TakeDownOfflineTest : public RetireGateTest {
 protected:
  testing::HttpServer sick;  // the dead engine's port, as the replay's health check finds it

  void SetUp() override {
    RetireGateTest::SetUp();
    wire_engine_reports(fx.state, true);
    // The running task's engine died; its broken connection is noticed when the test says so.
    chat = std::make_shared<HeldChat>(engine::EngineError::of_unhealthy("引擎连接中断"));
    register_instance(sick.port());
  }
  void TearDown() override {
    if (auto h = fx.state.heartbeat_task.exchange(std::nullopt)) h->abort();
    RetireGateTest::TearDown();
  }

  // "t0" holds the gate's only permit, the others wait at the gate.
  void deep_queue() {
    send_task("t0");
    ASSERT_TRUE(wait_until([&] { return chat->entered.load() == 1; }));
    for (int i = 1; i <= kQueuedTasks; ++i) send_task("t" + std::to_string(i));
    ASSERT_TRUE(wait_until([&] { return inst->gate->waiting() == kQueuedTasks; }));
  }
  std::size_t count_of(const std::string& type) {
    drain_queue();
    std::size_t n = 0;
    for (const auto& f : out) n += f.value("type", "") == type ? 1 : 0;
    return n;
  }
  // "node-id-changed" events that cleared the node id.
  std::size_t cleared_node_ids() const {
    std::size_t n = 0;
    for (const auto& e : fx.shell.events_named("node-id-changed")) n += e.payload["node_id"].is_null() ? 1 : 0;
    return n;
  }
  void both_paths_then_every_result_before_one_deregister(bool replay_first);
};

// Retires the instance by both paths, in the given order, with a deep queue behind a running
// task whose failure comes only after both have acted; then checks that every task has its one
// result ahead of the node's one "deregister".
void TakeDownOfflineTest::both_paths_then_every_result_before_one_deregister(bool replay_first) {
  const std::string reason = "引擎进程意外退出（信号 9）";
  deep_queue();
  if (replay_first) {
    // The take-down has retired the instance and waits for its process (held here) when the
    // acknowledgement's replay finds the engine dead and removes the instance.
    auto process = inst->process->try_lock();
    ASSERT_TRUE(process);
    auto down = util::spawn_task(fx.runtime.executor(), engine::instance_down(app, inst, reason), "take-down");
    ASSERT_TRUE(wait_until([&] { return inst->retired.load(); }));
    sick.route("GET", "/health", testing::Response::text(503, "loading"));
    fx.runtime.block_on(ws::dispatch_text(app, kAck));
    EXPECT_TRUE(wait_until([&] { return !engine::registry_get(app, "m"); }));  // the replay runs beside the reader
    process.unlock();
    ASSERT_TRUE(wait_until([&] { return down.is_finished(); }));
  } else {
    // The replay has taken its snapshot and waits for the health answer while the take-down
    // runs to its end; then the replay finds the instance gone.
    auto answer = std::make_shared<testing::Gate>();
    testing::Response held = testing::Response::text(503, "loading");
    held.stall_head = true;
    held.head_gate = answer;
    sick.route("GET", "/health", held);
    auto replay = std::async(std::launch::async, [&] { fx.runtime.block_on(ws::dispatch_text(app, kAck)); });
    ASSERT_TRUE(sick.wait_for_requests_to("GET", "/health", 1));
    fx.runtime.block_on(engine::instance_down(app, inst, reason));
    answer->open();
    replay.get();
  }
  // Both paths have acted; the running task has no result yet, so the node is still online.
  EXPECT_EQ(count_of("deregister"), 0u);
  EXPECT_FALSE(fx.state.link_stop_requested.get());

  chat->release();
  ASSERT_TRUE(wait_until([&] { return count_of("deregister") == 1; })) << "the node never went offline";
  // The offline sequence tells the page last: the link's stop and the cleared node id come
  // before that event, so it is the end to wait for.
  ASSERT_TRUE(wait_until([&] { return cleared_node_ids() >= 1; })) << "the page never heard the node id cleared";
  drain_queue();
  std::size_t deregister_at = out.size();
  std::map<std::string, std::vector<std::size_t>> results;  // inference id -> positions
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::string type = out[i].value("type", "");
    if (type == "deregister") deregister_at = i;
    if (type == "task_result") {
      EXPECT_EQ(out[i]["success"], false);
      results[out[i].value("inferenceId", "")].push_back(i);
    }
  }
  for (int i = 0; i <= kQueuedTasks; ++i) {
    const std::string id = "t" + std::to_string(i);
    ASSERT_EQ(results[id].size(), 1u) << id << " needs exactly one result";
    EXPECT_LT(results[id][0], deregister_at) << id << "'s result came after \"deregister\"";
  }
  EXPECT_EQ(results.size(), static_cast<std::size_t>(kQueuedTasks + 1));
  EXPECT_EQ(count_of("deregister"), 1u);
  // The page follows once: the node id cleared a single time, the link stopped.
  EXPECT_TRUE(fx.state.link_stop_requested.get());
  EXPECT_EQ(cleared_node_ids(), 1u);
  EXPECT_EQ(fx.state.ws_status.get(), core::WsStatus::Disconnected);
  EXPECT_FALSE(fx.state.node_id.get());
}

TEST_F(TakeDownOfflineTest, ReplayRemovalThenTakeDown) { both_paths_then_every_result_before_one_deregister(true); }

TEST_F(TakeDownOfflineTest, TakeDownThenReplayRemoval) { both_paths_then_every_result_before_one_deregister(false); }

}  // namespace
}  // namespace orvanta::model::test
