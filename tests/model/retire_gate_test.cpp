// Every path that takes an instance out of service for good (unloading, stopping the node, the
// registration replay's removal of an unhealthy engine) ends the tasks waiting at its gate: each
// task gets exactly one result, whether it was running, parked at the gate or arrived while the
// instance was being taken out.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include "fakes/http_server.hpp"
#include "fakes/wait.hpp"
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

// A chat engine whose calls stay open until the test lets them go.
class HeldChat final : public engine::ChatExecutor {
 public:
  std::atomic<int> entered{0};
  std::atomic<bool> released{false};
  util::Notify wake;

  util::Task<engine::EngineResult<engine::ChatOutcome>> chat(engine::ChatRequest, engine::TokenCallback) override {
    entered.fetch_add(1);
    while (!released.load()) {
      auto t = wake.ticket();
      if (released.load()) break;
      auto w = wake.notified(t);
      co_await std::move(w);
    }
    engine::ChatOutcome c;
    c.content = "ok";
    co_return c;
  }
  void release() {
    released = true;
    wake.notify_waiters();
  }
};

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
  void send_task(const std::string& id) {
    const std::string frame = R"({"type":"task","inferenceMode":"autoregressive","inferenceId":")" + id +
                              R"(","model":"m","messages":[{"role":"user","content":"hi"}],"maxTokens":8,)"
                              R"("temperature":0,"cachePrompt":false,"nKeep":0})";
    task::handle_task(app, json::parse(frame).value());
  }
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
  ASSERT_TRUE(wait_until([&] { return inst->gate->waiting() == 2; }));
  chat->release();
  ASSERT_EQ(stopping.wait_for(60s), std::future_status::ready);
  ASSERT_TRUE(stopping.get().ok());
  EXPECT_TRUE(wait_until([&] { return results_of("parked").size() == 1 && results_of("during-drain").size() == 1; }))
      << "tasks waiting at the gate got no result";
  expect_one_result_each({"parked", "during-drain"});
  EXPECT_FALSE(engine::registry_get(app, "m"));
}

TEST_F(RetireGateTest, TheReplaysRemovalOfAnUnhealthyInstanceEndsParkedTasks) {
  testing::HttpServer sick;
  sick.route("GET", "/health", testing::Response::text(503, "loading"));
  register_instance(sick.port());
  running_and_parked();
  fx.runtime.block_on(ws::dispatch_text(app, R"({"type":"register_ack","success":true,"nodeId":3})"));
  EXPECT_TRUE(sent("model_status", "error"));
  EXPECT_TRUE(wait_until([&] { return results_of("parked").size() == 1; })) << "the parked task got no result";
  chat->release();
  expect_one_result_each({"parked"});
  EXPECT_FALSE(engine::registry_get(app, "m"));
}

}  // namespace
}  // namespace orvanta::model::test
