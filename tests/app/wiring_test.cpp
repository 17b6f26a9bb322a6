// The model lifecycle as the node and the engine runtime reach it through their hooks.
#include <gtest/gtest.h>

#include "app/wiring.hpp"
#include "core/state.hpp"
#include "engine/hooks.hpp"
#include "engine/registry.hpp"
#include "fakes/recording_shell.hpp"
#include "model/offline.hpp"
#include "model/startup.hpp"
#include "node/hooks.hpp"

namespace orvanta::app {
namespace {

class WiringTest : public ::testing::Test {
 protected:
  testing::AppFixture fx;
  core::AppHandle app = fx.handle();
  void SetUp() override { install_subsystem_hooks(); }
  void TearDown() override {
    node::set_lifecycle_hooks({});
    engine::set_lifecycle_hooks(nullptr);
    engine::set_link_hooks(nullptr);
    model::set_gpu_detector({});
  }
};

TEST_F(WiringTest, EngineRuntimeTakesTheNodeOfflineThroughTheLifecycle) {
  fx.state.node_id.set(4);
  engine::lifecycle_hooks()->try_node_offline_if_empty(app);
  EXPECT_TRUE(fx.state.link_stop_requested.get());
  EXPECT_FALSE(fx.state.node_id.get());
  EXPECT_EQ(fx.shell.events_named("node-id-changed").size(), 1u);
}

TEST_F(WiringTest, NodeHooksReachDrainOfflineAndTheSwitchContext) {
  auto h = node::lifecycle_hooks();
  ASSERT_TRUE(h.drain_instance);
  ASSERT_TRUE(h.node_offline_tail);
  ASSERT_TRUE(h.calc_switch_startup);

  fx.runtime.block_on(h.node_offline_tail(app));
  EXPECT_EQ(fx.shell.events_named("llama-status-changed").back().payload["status"], "stopped");

  EXPECT_FALSE(h.calc_switch_startup(app, inference::ConcurrencyMode::Full));
  auto inst = std::make_shared<engine::EngineInstance>();
  inst->model_id = "m";
  inst->engine_type = engine::EngineType::LlamaCpp;
  inst->generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  inst->process = engine::ProcessHolder::create(inst->generation);
  inst->gate = inference::ConcurrencyGate::create(1);
  ASSERT_TRUE(engine::registry_insert(app, inst).ok());
  fx.state.arch_cache.with([](auto& m) -> void { m["m"] = inference::ModelArch{32, 4096, 32, 8}; });
  model::set_gpu_detector([] { return gpu::GpuInfo{}; });
  auto s = h.calc_switch_startup(app, inference::ConcurrencyMode::Full);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->model_id, "m");
  const auto* inner = std::any_cast<model::SwitchStartup>(&s->params);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->model_id, "m");
  EXPECT_EQ(inner->backend, "cpu");

  // An idle instance drains at once.
  fx.runtime.block_on(h.drain_instance(app, inst));
}

}  // namespace
}  // namespace orvanta::app
