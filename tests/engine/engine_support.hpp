#pragma once
// Shared pieces of the engine runtime tests: a recording mediator, a test clock guard and a small
// app fixture.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/state.hpp"
#include "engine/ports.hpp"
#include "engine/registry.hpp"
#include "fakes/engine_fixture.hpp"
#include "fakes/engine_mediator.hpp"
#include "fakes/recording_shell.hpp"
#include "fakes/wait.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

namespace orvanta::testing {

// What the engine runtime asked of the link and the model lifecycle.
struct HookLog {
  struct Call {
    std::string what, a, b;
    bool operator==(const Call&) const = default;
  };
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<Call> calls;

  void add(std::string what, std::string a = {}, std::string b = {}) {
    {
      std::lock_guard g(mu);
      calls.push_back({std::move(what), std::move(a), std::move(b)});
    }
    cv.notify_all();
  }
  std::vector<Call> all() const {
    std::lock_guard g(mu);
    return calls;
  }
  std::vector<Call> named(const std::string& what) const {
    std::vector<Call> out;
    for (auto& c : all())
      if (c.what == what) out.push_back(c);
    return out;
  }
  bool wait_for(const std::string& what, std::size_t n = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock g(mu);
    return cv.wait_for(g, limit, [&] {
      std::size_t k = 0;
      for (auto& c : calls)
        if (c.what == what) ++k;
      return k >= n;
    });
  }
};

// The answers of the lifecycle members of a recording record.
struct RecordingLifecycle {
  // The answer of each hard restart; success by default.
  std::function<Status<>()> restart_result = [] { return Status<>{}; };
};

// Hands a recording mediator to the fixture's application for one test: the link's reports,
// the hard restarts and the offline checks go to the log.
struct HookScope {
  std::shared_ptr<HookLog> log = std::make_shared<HookLog>();
  std::shared_ptr<RecordingLifecycle> lifecycle = std::make_shared<RecordingLifecycle>();
  explicit HookScope(AppFixture& fx) {
    MediatorFns h;
    h.send_model_status = [log = log](const core::AppHandle&, const std::string& model, const std::string& status) {
      log->add("model_status", model, status);
    };
    h.send_error_report = [log = log](const core::AppHandle&, const std::string& kind, const std::string& message) {
      log->add("error_report", kind, message);
    };
    h.hard_restart = [log = log, lifecycle = lifecycle](core::AppHandle,
                                                                            std::shared_ptr<engine::EngineInstance> inst) {
      return record_restart(log, lifecycle, std::move(inst));
    };
    h.try_node_offline_if_empty = [log = log](const core::AppHandle& app) {
      log->add("offline_if_empty", std::to_string(engine::registry_all(app).size()));
    };
    set_mediator(fx.state, std::move(h));
  }

  static util::Task<Status<>> record_restart(std::shared_ptr<HookLog> log,
                                             std::shared_ptr<RecordingLifecycle> lifecycle,
                                             std::shared_ptr<engine::EngineInstance> inst) {
    log->add("restart", inst->model_id);
    co_return lifecycle->restart_result();
  }
};

// Installs a test clock as the process clock for one test.
struct ClockScope {
  std::shared_ptr<util::TestClock> clock;
  explicit ClockScope(double scale = 0.0) : clock(std::make_shared<util::TestClock>(scale)) { util::set_clock(clock); }
  ~ClockScope() { util::set_clock(nullptr); }
};

// A bare instance (no engine object) registered by the tests themselves.
inline engine::InstancePtr bare_instance(const std::string& model, engine::EngineType type, std::uint16_t port,
                                         std::uint32_t effective = 1) {
  auto inst = std::make_shared<engine::EngineInstance>();
  inst->model_id = model;
  inst->engine_type = type;
  inst->port = port;
  inst->generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  inst->process = engine::ProcessHolder::create(inst->generation);
  inst->gate = inference::ConcurrencyGate::create(effective);
  inst->effective_concurrency.store(effective);
  inst->launch_concurrency = effective;
  return inst;
}

// Runs a coroutine to its end on the fixture's runtime.
template <class T>
T run(AppFixture& fx, util::Task<T> t) {
  return fx.runtime.block_on(std::move(t));
}

inline bool log_contains(const log::Capture& cap, std::string_view needle) { return cap.contains(needle); }

// A port that nobody uses right now (not reserved for long: released at once).
inline std::uint16_t free_port() {
  auto p = engine::alloc_port();
  engine::release_port(p);
  return p;
}

// What the watchdog's take-down of the instance "m" leaves, whatever decided it (failed probes or
// the engine's exit): the error status and report, the offline check, the reload and error
// events, and the llama status stopped.
inline void expect_watchdog_take_down_of_m(AppFixture& fx, const HookLog& log, const std::string& reason) {
  EXPECT_EQ(log.all(), (std::vector<HookLog::Call>{
                           {"model_status", "m", "error"},
                           {"error_report", "engine_down", "m: " + reason},
                           {"offline_if_empty", "1"},
                       }));
  auto events = fx.shell.events_named("model-status-changed");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(json::dump(events[0].payload), R"({"reload":true})");
  EXPECT_EQ(json::dump(events[1].payload), json::dump(json::json{{"message", reason}, {"model", "m"}, {"status", "error"}}));
  EXPECT_EQ(json::dump(fx.shell.events_named("llama-status-changed").at(0).payload), R"({"status":"stopped"})");
}

}  // namespace orvanta::testing
