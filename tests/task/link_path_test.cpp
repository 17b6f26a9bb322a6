// Chat tasks end to end: task frames from a TLS fake platform through the real link, the task
// executions and the fake llama-server, back to the platform as "token_stream" frames and
// results. One task and eight at once: every piece arrives, in order, and every task gets
// exactly one result.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "app/wiring.hpp"
#include "core/state.hpp"
#include "engine/llama.hpp"
#include "engine/ports.hpp"
#include "engine/process.hpp"
#include "engine/registry.hpp"
#include "fakes/engine_mediator.hpp"
#include "fakes/fake_node_ws.hpp"
#include "fakes/fake_platform.hpp"
#include "fakes/recording_shell.hpp"
#include "fakes/test_paths.hpp"
#include "node/model_control_fns.hpp"
#include "support.hpp"
#include "util/fs.hpp"
#include "ws/link.hpp"

namespace orvanta::task {
namespace {

using namespace std::chrono_literals;

constexpr int kPieces = 300;

using testing::wait_until;

// What the platform received for one task.
struct Received {
  std::vector<json::json> pieces;  // token_stream frames, in arrival order
  std::vector<json::json> results;
};

class LinkPathTest : public ::testing::Test {
 protected:
  testing::FakePlatform platform{testing::FakePlatformOptions{.tls = true}};
  testing::FakeNodeWs node_ws{platform.http()};
  testing::TempDir dir;
  testing::AppFixture fx;
  core::AppHandle app = fx.handle();
  engine::SharedProcess holder;
  std::uint16_t port = 0;

  std::mutex mu;
  std::map<std::string, Received> received;

  void SetUp() override {
    app::install_frame_routes(*app.state);  // the link's routes, as start-up installs them
    // The layers above the engine runtime and the node, stood in for as the node tests do.
    testing::set_mediator(fx.state);
    node::test::set_model_control(fx.state);
    fx.state.access_token.set("jwt-1");
    platform.accept_access_token("jwt-1");
    platform.protected_route("POST", "/auth/supplier/node-token",
                             testing::envelope_response(0, json::json{{"nodeToken", "nt-1"}}));
    platform.protected_route("GET", "/supplier-client/config",
                             testing::envelope_response(0, json::json{{"heartbeat", {{"intervalSec", 3600}, {"metricIntervalSec", 3600}}},
                                                                      {"inference", {{"totalSec", 120}}}}));
    node_ws.set_responder([this](const testing::WsFrame& f) {
      auto j = json::json::parse(f.payload, nullptr, false);
      if (j.is_object() && j.contains("inferenceId")) {
        std::lock_guard g(mu);
        Received& r = received[j["inferenceId"].get<std::string>()];
        if (j["type"] == "token_stream") r.pieces.push_back(j);
        if (j["type"] == "task_result") r.results.push_back(j);
      }
      return std::vector<testing::WsOut>{};
    });

    json::json tokens = json::json::array();
    for (int i = 0; i < kPieces; ++i) tokens.push_back("p" + std::to_string(i) + " ");
    ASSERT_TRUE(util::atomic_write(dir.path() / "control.json", json::json{{"tokens", tokens}}.dump()).ok());
    auto started = testing::start_engine_on_a_free_port(fx.runtime, fx.handle(), [&](std::uint16_t p) {
      auto launch_spec = engine::LlamaEngine::build_launch_spec(app, orvanta::testing::fake_llama_server_binary().string(),
                                                                (dir.path() / "m.gguf").string(), {}, 8, 1024, -1,
                                                                "cpu", p);
      if (launch_spec.ok()) launch_spec->env = {{"FAKE_LLAMA_CONTROL", (dir.path() / "control.json").string()}};
      if (launch_spec.ok()) launch_spec->engine_root = orvanta::testing::fake_llama_server_binary().parent_path();
      return launch_spec;
    });
    ASSERT_TRUE(started) << "the fake engine did not start";
    holder = started->holder;
    port = started->port;

    auto inst = std::make_shared<engine::EngineInstance>();
    inst->model_id = "m";
    inst->engine_type = engine::EngineType::LlamaCpp;
    inst->port = port;
    inst->process = holder;
    inst->gate = inference::ConcurrencyGate::create(8);
    inst->chat = engine::make_llama_engine(app, holder, port);
    ASSERT_TRUE(engine::registry_insert(app, inst).ok());

    ASSERT_TRUE(ws::start(app));
    ASSERT_TRUE(wait_until([&] { return fx.state.ws_status.get() == core::WsStatus::Connected; }));
    ASSERT_TRUE(node_ws.wait_for_frames(1));
  }

  void TearDown() override {
    ws::stop(app);
    if (holder) testing::stop_engine_process(fx.runtime, holder);
    engine::registry_remove(app, "m");
    if (port != 0) engine::release_port(port);
  }

  void send_task(const std::string& id, const std::string& model = "m") {
    json::json frame = {{"type", "task"},     {"inferenceMode", "autoregressive"}, {"inferenceId", id},
                        {"model", model},     {"messages", json::json::array()},  {"maxTokens", kPieces},
                        {"temperature", 0},   {"cachePrompt", false},             {"nKeep", 0}};
    ASSERT_TRUE(node_ws.send(testing::WsOut::text(frame.dump())));
  }

  std::size_t results_for(const std::string& id) {
    std::lock_guard g(mu);
    auto it = received.find(id);
    return it == received.end() ? 0 : it->second.results.size();
  }
};

TEST_F(LinkPathTest, EveryPieceArrivesInOrderAndEachTaskGetsOneResult) {
  std::string expected;
  for (int i = 0; i < kPieces; ++i) expected += "p" + std::to_string(i) + " ";

  for (int tasks : {1, 8}) {
    SCOPED_TRACE(std::to_string(tasks) + " task(s)");
    std::vector<std::string> ids;
    for (int i = 0; i < tasks; ++i) ids.push_back("t" + std::to_string(tasks) + "-" + std::to_string(i));
    for (const auto& id : ids) send_task(id);
    ASSERT_TRUE(wait_until([&] {
      for (const auto& id : ids)
        if (results_for(id) == 0) return false;
      return true;
    })) << "not every task got its result";
    // A task for a model that is not loaded fails at once; its result comes behind anything the
    // tasks above still queued, so a second result of theirs would be seen by now.
    const std::string mark = "mark-" + std::to_string(tasks);
    send_task(mark, "absent");
    ASSERT_TRUE(wait_until([&] { return results_for(mark) == 1; }));

    std::lock_guard g(mu);
    for (const auto& id : ids) {
      SCOPED_TRACE(id);
      const Received& r = received[id];
      ASSERT_EQ(r.results.size(), 1u);
      EXPECT_EQ(r.results[0]["success"], true);
      EXPECT_EQ(r.results[0]["content"], expected);
      ASSERT_EQ(r.pieces.size(), static_cast<std::size_t>(kPieces) + 1);
      std::string text;
      for (std::size_t i = 0; i < r.pieces.size(); ++i) {
        ASSERT_EQ(r.pieces[i]["index"], i + 1);
        EXPECT_EQ(r.pieces[i]["isLast"], i + 1 == r.pieces.size());
        text += r.pieces[i]["token"].get<std::string>();
      }
      EXPECT_EQ(text, expected);
    }
  }
}

}  // namespace
}  // namespace orvanta::task
