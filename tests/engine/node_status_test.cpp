// The status snapshot the page polls.
#include <gtest/gtest.h>

#include "core/ipc.hpp"
#include "engine/commands.hpp"
#include "engine_support.hpp"

namespace orvanta::engine {
// Dispatches get_node_status through a command table, first on a fresh fixture, then with two
// registered instances and changed shared state. Each answer is compared as one whole string, so
// key order and nulls count too.
json::json node_status(const core::AppHandle& app);

namespace {

TEST(NodeStatus, EmptyAndTwoInstances) {
  testing::AppFixture fx;
  auto app = fx.handle();
  core::CommandTable table(app);
  register_commands(table);
  ASSERT_TRUE(table.has("get_node_status"));
  EXPECT_FALSE(table.is_async("get_node_status"));

  auto call = [&] {
    core::IpcAnswer got;
    // The callback fills a local by reference, so it must run before dispatch returns; the
    // non-async registration checked above matters here.
    table.dispatch("get_node_status", core::IpcPayload{"{}"}, [&](core::IpcAnswer a) { got = std::move(a); });
    return got;
  };
  auto empty = call();
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.json,
            R"({"active_tasks":0,"effective_concurrency":0,"external_load_paused":false,"llama_status":"stopped",)"
            R"("loaded_engines":[],"loaded_model":null,"node_id":null,"ws_status":"disconnected"})");

  auto a = testing::bare_instance("qwen", EngineType::LlamaCpp, 8090, 3);
  // Differs from the 3 passed above, so swapping launchConcurrency and effectiveConcurrency would
  // show.
  a->launch_concurrency = 4;
  a->running_tasks.store(2);
  auto b = testing::bare_instance("tts", EngineType::AudioCpp, 8091, 1);
  ASSERT_TRUE(registry_insert(app, a).ok());
  ASSERT_TRUE(registry_insert(app, b).ok());
  fx.state.ws_status.set(core::WsStatus::Connected);
  // Only "error" reaches the answer; the text "boom" does not.
  fx.state.llama_status.set(core::LlamaStatus::failed("boom"));
  fx.state.node_id.set(-42);
  // Reported as set, not summed from the instances' 2 + 0 running tasks, whereas
  // effective_concurrency is their 3 + 1 = 4.
  fx.state.active_tasks.set(5);
  fx.state.primary_model.set(std::string("qwen"));
  fx.state.external_load_paused.store(true);
  auto two = call();
  ASSERT_TRUE(two.ok);
  EXPECT_EQ(two.json,
            R"({"active_tasks":5,"effective_concurrency":4,"external_load_paused":true,"llama_status":"error",)"
            R"("loaded_engines":[)"
            R"({"activeTasks":2,"effectiveConcurrency":3,"engineType":"llama_cpp","launchConcurrency":4,"model":"qwen","port":8090},)"
            R"({"activeTasks":0,"effectiveConcurrency":1,"engineType":"audio_cpp","launchConcurrency":1,"model":"tts","port":8091}],)"
            R"("loaded_model":"qwen","node_id":-42,"ws_status":"connected"})");
}

}  // namespace
}  // namespace orvanta::engine
