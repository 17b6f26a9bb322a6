#pragma once
// A state record with a published outgoing queue in place of a connection, so the node's
// messages can be read back as texts.
#include <gtest/gtest.h>

#include "app/wiring.hpp"
#include "core/state.hpp"
#include "engine/types.hpp"
#include "fakes/engine_mediator.hpp"
#include "fakes/recording_shell.hpp"
#include "fakes/wait.hpp"
#include "node/hooks.hpp"
#include "node/model_control_fns.hpp"
#include "util/log.hpp"

namespace orvanta::node::test {

using orvanta::testing::wait_until;

class NodeTest : public ::testing::Test {
 protected:
  testing::AppFixture fx;
  core::AppHandle app = fx.handle();
  std::shared_ptr<util::UnboundedQueue<std::string>> queue = std::make_shared<util::UnboundedQueue<std::string>>();
  log::Capture logs;
  std::vector<std::string> taken;

  void SetUp() override {
    app::install_frame_routes(*app.state);  // the link's routes, as start-up installs them
    // The layers above the node, stood in for; a test hands in its own where it steps in.
    testing::set_mediator(fx.state);
    set_model_control(fx.state);
    fx.state.ws_sender.set(queue);
    fx.state.ws_status.set(core::WsStatus::Connected);
  }
  void TearDown() override {
    set_hooks(fx.state, {});
    util::set_clock(nullptr);
    if (auto h = fx.state.heartbeat_task.exchange(std::nullopt)) h->abort();
    if (auto h = fx.state.recovery_task.exchange(std::nullopt)) h->abort();
  }
  // Every text queued so far (kept across calls).
  std::vector<std::string> sent() {
    while (auto t = queue->try_pop()) taken.push_back(*t);
    return taken;
  }
  std::vector<std::string> sent_of_type(std::string_view type) {
    std::vector<std::string> out;
    for (const auto& t : sent())
      if (json::json::parse(t).value("type", "") == type) out.push_back(t);
    return out;
  }
  std::shared_ptr<engine::EngineInstance> add_instance(const std::string& id, engine::EngineType type,
                                                       std::uint32_t eff, std::uint16_t port = 0) {
    auto i = std::make_shared<engine::EngineInstance>();
    i->model_id = id;
    i->engine_type = type;
    i->gate = inference::ConcurrencyGate::create(eff);
    i->effective_concurrency = eff;
    i->launch_concurrency = eff;
    i->port = port;
    fx.state.engines.with([&](auto& m) -> void { m[id] = i; });
    return i;
  }
  std::size_t log_count(std::string_view needle) const {
    std::size_t n = 0;
    for (const auto& m : logs.messages())
      if (m.find(needle) != std::string::npos) ++n;
    return n;
  }
};

}  // namespace orvanta::node::test
