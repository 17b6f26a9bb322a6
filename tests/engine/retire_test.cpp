// Retired instances (taken down or unloaded) stay out of service: their process holder starts
// nothing, the breaker ignores them, and a watchdog verdict that another start or a stop
// overtook while it waited for the process lock is dropped.
#include <gtest/gtest.h>

#include <thread>

#include "engine/breaker.hpp"
#include "engine/ports.hpp"
#include "engine/watchdog.hpp"
#include "engine_support.hpp"
#include "fakes/http_server.hpp"

namespace orvanta::engine {
namespace {

using testing::AppFixture;
using testing::ClockScope;
using testing::FakeEngineRoot;
using testing::HookLog;
using testing::HookScope;

using testing::wait_until;

util::Task<Status<>> start_on(core::AppHandle app, SharedProcess h, LaunchSpec launch_spec) {
  auto lock_op = h->lock();
  auto g = co_await std::move(lock_op);
  auto op = g->start(app, launch_spec);
  co_return co_await std::move(op);
}

TEST(RetireTest, ARetiredHolderStartsNothing) {
  AppFixture fx;
  FakeEngineRoot root;
  auto port = alloc_port();
  release_port(port);
  auto inst = testing::bare_instance("m", EngineType::LlamaCpp, port);
  retire_instance(*inst);
  EXPECT_TRUE(inst->retired.load());
  EXPECT_TRUE(inst->process->retired());
  auto r = fx.runtime.block_on(start_on(fx.handle(), inst->process, root.launch_spec(port)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kRetiredText);
  EXPECT_FALSE(inst->process->try_lock()->has_child());
  EXPECT_TRUE(root.argv_records().empty());
}

TEST(RetireTest, TakeDownOfARetiredInstanceDoesNothing) {
  // An unload retires its instance first; a late take-down must not report it as failed.
  AppFixture fx;
  HookScope hooks{fx};
  auto inst = testing::bare_instance("m", EngineType::LlamaCpp, 8400);
  ASSERT_TRUE(registry_insert(fx.handle(), inst).ok());
  retire_instance(*inst);
  fx.runtime.block_on(instance_down(fx.handle(), inst, "late"));
  EXPECT_EQ(registry_get(fx.handle(), "m"), inst);
  EXPECT_TRUE(hooks.log->all().empty());
  EXPECT_TRUE(fx.shell.events().empty());
}

// The breaker counts nothing of an instance that is out of service, and a trip that was
// already under way when the instance was retired neither restarts nor takes it down.
TEST(RetireTest, BreakerIgnoresRetiredInstances) {
  struct Case {
    const char* name;
    bool via_take_down;  // else retired as an unload does it
  };
  for (const Case& c : {Case{"taken down", true}, Case{"unloaded", false}}) {
    AppFixture fx;
    HookScope hooks{fx};
    ClockScope clock;
    auto inst = testing::bare_instance("m", EngineType::LlamaCpp, 8401);
    ASSERT_TRUE(registry_insert(fx.handle(), inst).ok());
    if (c.via_take_down) fx.runtime.block_on(instance_down(fx.handle(), inst, "down"));
    else retire_instance(*inst);
    auto calls = hooks.log->all().size();

    for (int i = 0; i < 3; ++i) note_engine_failure(fx.handle(), inst);
    EXPECT_EQ(inst->failure_count.load(), 0u) << c.name;
    fx.runtime.block_on(trip(fx.handle(), inst));
    EXPECT_EQ(inst->trip_count.load(), 0u) << c.name;
    EXPECT_FALSE(inst->tripping.load()) << c.name;
    EXPECT_EQ(hooks.log->all().size(), calls) << c.name;  // no "restart", no reports
  }
}

// A restart that fails because the instance was retired while it ran is not a breaker failure.
TEST(RetireTest, TripDoesNotTakeDownAnInstanceRetiredDuringItsRestart) {
  AppFixture fx;
  HookScope hooks{fx};
  auto inst = testing::bare_instance("m", EngineType::LlamaCpp, 8402);
  ASSERT_TRUE(registry_insert(fx.handle(), inst).ok());
  hooks.lifecycle->restart_result = [inst] {
    retire_instance(*inst);  // an unload came in during the restart's drain
    return Status<>(err_text(std::string(kRetiredText)));
  };
  fx.runtime.block_on(trip(fx.handle(), inst));
  EXPECT_EQ(hooks.log->all(), (std::vector<HookLog::Call>{{"restart", "m"}}));
  EXPECT_EQ(registry_get(fx.handle(), "m"), inst);
  EXPECT_FALSE(inst->taken_down.load());
  EXPECT_TRUE(inst->gate->closed());  // by the unload's retirement itself
}

// The watchdog reaches its verdict while a restart (or an unload) holds the process lock. Once
// it has the lock, the engine it judged is gone: it ends without a take-down.
TEST(RetireTest, WatchdogVerdictOvertakenUnderTheProcessLockIsDropped) {
  struct Case {
    const char* name;
    bool unload;  // else a restart started a new engine
  };
  for (const Case& c : {Case{"restart", false}, Case{"unload", true}}) {
    AppFixture fx;
    HookScope hooks{fx};
    ClockScope clock{0.005};
    testing::HttpServer health;
    health.route("GET", "/health", testing::Response::text(503, "down"));
    auto inst = testing::bare_instance("m", EngineType::LlamaCpp, health.port());
    ASSERT_TRUE(registry_insert(fx.handle(), inst).ok());
    log::Capture cap;

    auto guard = inst->process->try_lock();
    ASSERT_TRUE(guard);
    spawn_instance_watchdog(fx.handle(), inst);
    ASSERT_TRUE(wait_until([&] { return cap.contains("instance watchdog 判定引擎死亡: model=m"); })) << c.name;
    if (c.unload) {
      retire_instance(*inst);
    } else {
      inst->generation->fetch_add(1);  // what the restart's start does
    }
    guard.unlock();

    ASSERT_TRUE(wait_until([&] { return cap.contains("instance watchdog exiting"); })) << c.name;
    EXPECT_FALSE(inst->taken_down.load()) << c.name;
    EXPECT_EQ(inst->gate->closed(), c.unload) << c.name;  // only an unload's own retirement closes it
    EXPECT_EQ(registry_get(fx.handle(), "m"), inst) << c.name;
    EXPECT_TRUE(hooks.log->all().empty()) << c.name;  // no "error" status, no report
    EXPECT_TRUE(fx.shell.events_named("model-status-changed").empty()) << c.name;
  }
}

TEST(RetireTest, WatchdogOfARetiredInstanceEnds) {
  AppFixture fx;
  HookScope hooks{fx};
  ClockScope clock{0.005};
  testing::HttpServer health;
  health.route("GET", "/health", testing::Response::text(200, "ok"));
  auto inst = testing::bare_instance("m", EngineType::LlamaCpp, health.port());
  log::Capture cap;
  // Spawned after the retirement (a restart racing with a take-down): the generation does not
  // change any more, so only the retirement ends it.
  retire_instance(*inst);
  spawn_instance_watchdog(fx.handle(), inst);
  ASSERT_TRUE(wait_until([&] { return cap.contains("instance watchdog exiting, instance retired: model=m"); }));
  EXPECT_EQ(health.requests().size(), 0u);
}

}  // namespace
}  // namespace orvanta::engine
