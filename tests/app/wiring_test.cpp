// The model lifecycle as the node and the engine runtime reach it through their upward
// interfaces, handed in by the wiring.
#include <gtest/gtest.h>

#include "app/wiring.hpp"
#include "core/state.hpp"
#include "engine/mediator.hpp"
#include "engine/registry.hpp"
#include "engine_pkg/install.hpp"
#include "engine_pkg/layout.hpp"
#include "fakes/recording_shell.hpp"
#include "model/lifecycle.hpp"
#include "model/offline.hpp"
#include "model/model_hooks_support.hpp"
#include "model/startup.hpp"
#include "app/engine_mediator.hpp"
#include "app/node_model_control.hpp"
#include "node/model_control.hpp"
#include "ws/dispatch.hpp"

namespace orvanta::app {
namespace {

class WiringTest : public ::testing::Test {
 protected:
  testing::AppFixture fx;
  core::AppHandle app = fx.handle();
  void SetUp() override { install_subsystem_hooks(fx.state); }
};

TEST_F(WiringTest, EngineRuntimeTakesTheNodeOfflineThroughTheLifecycle) {
  fx.state.node_id.set(4);
  auto m = engine::mediator(app);
  ASSERT_TRUE(dynamic_cast<const EngineMediator*>(m.get()));
  m->try_node_offline_if_empty(app);
  EXPECT_TRUE(fx.state.link_stop_requested.get());
  EXPECT_FALSE(fx.state.node_id.get());
  EXPECT_EQ(fx.shell.events_named("node-id-changed").size(), 1u);
}

TEST_F(WiringTest, NodeModelControlReachesDrainOfflineAndTheSwitchContext) {
  auto h = node::model_control(app);
  ASSERT_TRUE(dynamic_cast<const NodeModelControl*>(h.get()));

  fx.runtime.block_on(h->go_offline_after_models_stopped(app));
  EXPECT_EQ(fx.shell.events_named("llama-status-changed").back().payload["status"], "stopped");

  EXPECT_FALSE(h->primary_slot_sized_startup_for_mode(app, inference::ConcurrencyMode::Full));
  auto inst = std::make_shared<engine::EngineInstance>();
  inst->model_id = "m";
  inst->engine_type = engine::EngineType::LlamaCpp;
  inst->generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  inst->process = engine::ProcessHolder::create(inst->generation);
  inst->gate = inference::ConcurrencyGate::create(1);
  ASSERT_TRUE(engine::registry_insert(app, inst).ok());
  fx.state.arch_cache.with([](auto& m) -> void { m["m"] = inference::ModelArch{32, 4096, 32, 8}; });
  model::test::edit_hooks(fx.state, [&](model::Hooks& mh) { mh.detect_gpu = [] { return gpu::GpuInfo{}; }; });
  auto s = h->primary_slot_sized_startup_for_mode(app, inference::ConcurrencyMode::Full);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->model_id, "m");
  // What the node's record names is the lifecycle's own start-up of that instance.
  auto inner = model::primary_slot_sized_startup_for_mode(app, inference::ConcurrencyMode::Full);
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->model_id, "m");
  EXPECT_EQ(inner->backend, "cpu");

  // An idle instance drains at once.
  fx.runtime.block_on(h->drain_instance(app, inst));
}

// An upward interface read before the wiring handed it in is a wiring fault, never a quiet
// stand-in: the process says which one and aborts.
TEST_F(WiringTest, AnUpwardInterfaceNeverHandedInAbortsWhenRead) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::AppFixture bare_fx;
  const core::AppHandle bare = bare_fx.handle();
  EXPECT_DEATH((void)engine::mediator(bare), "engine::Mediator was read before app wiring handed it in");
  EXPECT_DEATH((void)node::model_control(bare), "node::ModelControl was read before app wiring handed it in");
}

// Two applications in one process (as tests run them) share no lock, counter or table: what one
// holds or installs is not seen by the other.
TEST_F(WiringTest, TwoApplicationsInOneProcessShareNoLockOrTable) {
  testing::AppFixture other_fx;
  core::AppHandle other = other_fx.handle();

  // The link's routes are the wiring's per application.
  EXPECT_NE(ws::routes(app)->find("task"), nullptr);
  EXPECT_EQ(ws::routes(other)->find("task"), nullptr);

  // The engine packages' lock per engine type and their count of operations under way.
  const auto t = engine::EngineType::SdCpp;
  auto held = engine_pkg::engine_lock(app, t).try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(engine_pkg::engine_lock(app, t).try_lock());
  EXPECT_TRUE(engine_pkg::engine_lock(other, t).try_lock());
  {
    engine_pkg::EngineRootBusy busy(app);
    EXPECT_TRUE(engine_pkg::EngineRootBusy::active(app));
    EXPECT_FALSE(engine_pkg::EngineRootBusy::active(other));
  }
  EXPECT_FALSE(engine_pkg::EngineRootBusy::active(app));

  // The model layer's queue of loads and unloads.
  auto inst = std::make_shared<engine::EngineInstance>();
  inst->model_id = "m";
  inst->engine_type = engine::EngineType::LlamaCpp;
  inst->generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  inst->process = engine::ProcessHolder::create(inst->generation);
  ASSERT_TRUE(engine::registry_insert(app, inst).ok());
  auto turns = fx.runtime.block_on(model::take_every_model_turn(app));
  EXPECT_EQ(model::model_ops_in_flight(app, "m"), 1u);
  EXPECT_EQ(model::model_ops_in_flight(other, "m"), 0u);
  turns.reset();
  EXPECT_EQ(model::model_ops_in_flight(app, "m"), 0u);
}

}  // namespace
}  // namespace orvanta::app
