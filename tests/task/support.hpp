#pragma once
// What the task tests share: the texts a task queued for the platform link.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/state.hpp"
#include "engine/launch_spec.hpp"
#include "engine/ports.hpp"
#include "engine/process.hpp"
#include "fakes/api_base_at.hpp"
#include "fakes/recording_shell.hpp"
#include "fakes/wait.hpp"
#include "util/async.hpp"
#include "util/runtime.hpp"
#include "util/json.hpp"

namespace orvanta::testing {

inline void stop_engine_process(util::Runtime& rt, const engine::SharedProcess& h) {
  rt.block_on([](engine::SharedProcess p) -> util::Task<void> {
    auto g = co_await p->lock();
    auto op = g->stop();
    co_await std::move(op);
  }(h));
}

// A fake engine started for a test: the process that holds it and its port.
struct StartedEngine {
  engine::SharedProcess holder;
  std::uint16_t port = 0;
};

// Starts the engine that launch(port) describes on a port of this program's block. Another test
// program may take the port between its choice and the engine's bind, which makes the engine
// exit, so up to five ports are tried. nullopt when none started.
inline std::optional<StartedEngine> start_engine_on_a_free_port(
    util::Runtime& rt, const core::AppHandle& app, const std::function<Result<engine::LaunchSpec>(std::uint16_t)>& launch) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    StartedEngine e;
    e.port = engine::alloc_port();
    if (e.port == 0) {
      ADD_FAILURE() << "no free engine port";
      return std::nullopt;
    }
    auto launch_spec = launch(e.port);
    if (!launch_spec.ok()) {
      ADD_FAILURE() << launch_spec.error();
      engine::release_port(e.port);
      return std::nullopt;
    }
    e.holder = engine::ProcessHolder::create(std::make_shared<std::atomic<std::uint64_t>>(0));
    auto started = rt.block_on([](core::AppHandle app, engine::SharedProcess h, engine::LaunchSpec s) -> util::Task<Status<>> {
      auto g = co_await h->lock();
      auto op = g->start(app, s);
      co_return co_await std::move(op);
    }(app, e.holder, *launch_spec));
    if (started.ok()) return e;
    stop_engine_process(rt, e.holder);
    engine::release_port(e.port);
  }
  return std::nullopt;
}

// Installs an outgoing queue in the state, as a connected link does, and reads it back.
class LinkQueue {
 public:
  explicit LinkQueue(core::AppState& s) : q_(std::make_shared<util::UnboundedQueue<std::string>>()) {
    s.ws_sender.set(q_);
  }
  // The next queued text, waiting (bounded) for it to come.
  std::optional<std::string> next(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (auto t = q_->try_pop()) return t;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
  }
  json::json next_json() {
    auto t = next();
    EXPECT_TRUE(t.has_value()) << "nothing was sent";
    return t ? json::json::parse(*t) : json::json();
  }
  // Every text of one task up to and including its "task_result".
  std::vector<json::json> until_result() {
    std::vector<json::json> out;
    while (true) {
      auto t = next();
      if (!t) {
        ADD_FAILURE() << "no task_result came";
        return out;
      }
      out.push_back(json::json::parse(*t));
      if (out.back()["type"] == "task_result") return out;
    }
  }
  std::size_t pending() const { return q_->size(); }

 private:
  std::shared_ptr<util::UnboundedQueue<std::string>> q_;
};

}  // namespace orvanta::testing
