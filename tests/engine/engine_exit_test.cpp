// An engine process that exits without having been stopped takes its instance down at once,
// the way three failed probes do; an exit that a stop, an unload or a restart brought about
// does not.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/steady_timer.hpp>
#include <fstream>
#include <map>

#include "engine/process.hpp"
#include "engine/watchdog.hpp"
#include "engine_support.hpp"
#include "fakes/temp_dir.hpp"

namespace orvanta::engine {
namespace {

using testing::AppFixture;
using testing::FakeEngineRoot;
using testing::HookLog;
using testing::HookScope;
using testing::wait_until;

// The readiness naps of a start pass in a few milliseconds, the watchdog's period never ends
// within a test: only an engine's exit can wake a watchdog.
class PeriodlessClock final : public util::Clock {
 public:
  steady_point now() const override { return fast_.now(); }
  system_point system_now() const override { return fast_.system_now(); }
  util::Task<void> sleep(std::chrono::steady_clock::duration d) override {
    if (d < kWatchdogPeriod) {
      auto nap = fast_.sleep(d);
      co_await std::move(nap);
      co_return;
    }
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::hours(24));
    co_await never.async_wait(boost::asio::use_awaitable);
  }

 private:
  util::TestClock fast_{0.005};
};

util::Task<Status<>> restart_engine(ProcessHolder::Guard* guard, core::AppHandle app, LaunchSpec launch_spec) {
  auto stop = (*guard)->stop();
  co_await std::move(stop);
  auto start = (*guard)->start(app, launch_spec);
  co_return co_await std::move(start);
}

struct EngineExitTest : ::testing::Test {
  AppFixture fx;
  HookScope hooks{fx};
  FakeEngineRoot root;

  EngineExitTest() { util::set_clock(std::make_shared<PeriodlessClock>()); }
  ~EngineExitTest() override { util::set_clock(nullptr); }

  // `memory_root`: where the kernel's memory kills are counted (empty: this machine).
  InstancePtr started_instance(const std::string& model, const std::filesystem::path& memory_root = {}) {
    auto inst = testing::bare_instance(model, EngineType::LlamaCpp, testing::free_port());
    LaunchSpec launch = root.launch_spec(inst->port);
    launch.memory_root = memory_root;
    auto r = fx.runtime.block_on([](core::AppHandle app, SharedProcess h, LaunchSpec s) -> util::Task<Status<>> {
      auto g = co_await h->lock();
      co_return co_await g->start(app, s);
    }(fx.handle(), inst->process, launch));
    EXPECT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(registry_insert(fx.handle(), inst).ok());
    return inst;
  }
  std::shared_ptr<ChildProcess> engine_of(const InstancePtr& inst) {
    return inst->process->child_of(inst->generation->load());
  }
  void stop(ProcessHolder::Guard& guard) {
    fx.runtime.block_on([](ProcessHolder::Guard* g) -> util::Task<void> {
      auto stop = (*g)->stop();
      co_await std::move(stop);
    }(&guard));
  }
};

TEST_F(EngineExitTest, AKilledEngineIsTakenDownAtOnce) {
  auto other = testing::bare_instance("other", EngineType::AudioCpp, 9999);
  ASSERT_TRUE(registry_insert(fx.handle(), other).ok());
  auto inst = started_instance("m");
  auto child = engine_of(inst);
  ASSERT_TRUE(child);
  log::Capture cap;
  spawn_instance_watchdog(fx.handle(), inst);
  ASSERT_TRUE(wait_until([&] { return cap.contains("instance watchdog spawned: model=m"); }));

  ASSERT_TRUE(child->signal(SIGKILL));
  ASSERT_TRUE(hooks.log->wait_for("offline_if_empty"));
  // Said in words: the engine ended, the model shares no more, and 加载 starts it again.
  const std::string reason = "引擎进程意外退出（信号 9），该模型已停止共享。点击“加载”可重新启动";
  EXPECT_EQ(root.count_requests("/health"), 1u);  // the readiness probe only: no period passed
  EXPECT_TRUE(cap.contains("instance watchdog: engine process exited (signal 9), taking the instance down: model=m"));
  EXPECT_TRUE(cap.contains("instance_down 完成: model=m 摘池+关闸（其余实例不受影响）"));

  // What three failed probes do: the same reports, events and removal.
  EXPECT_TRUE(inst->taken_down.load());
  EXPECT_TRUE(inst->gate->paused());
  EXPECT_TRUE(inst->gate->closed());
  EXPECT_FALSE(registry_get(fx.handle(), "m"));
  EXPECT_EQ(registry_get(fx.handle(), "other"), other);
  EXPECT_FALSE(other->gate->closed());
  testing::expect_watchdog_take_down_of_m(fx, *hooks.log, reason);
}

// An engine that the kernel kills for want of memory is said as such when it is taken down. A
// SIGKILL that the client did not send counts as one when the kernel's count of such kills in
// the client's cgroup went up meanwhile, or when no count can be read; with the count read and
// unchanged, or sent by the client itself, it is an unexpected exit like any other.
TEST_F(EngineExitTest, AnEngineKilledForWantOfMemoryIsSaidAsSuch) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> tree;  // files of the tree the counts are read from
    bool counted;                             // the cgroup's count goes up before the kill
    std::string reason, logged;
    bool by_client = false;  // the SIGKILL goes through the client's own handle of the child
    inference::ConcurrencyMode mode = inference::ConcurrencyMode::Full;  // selected when it ends
  };
  const std::string events = "sys/fs/cgroup/engines/memory.events";
  // Said with what the user can do about it: only what the page offers (no context to choose
  // there), and the switch to "无感挂机" only while it is not the mode selected.
  const std::string memory = "内存不足，引擎被系统终止（信号 9）。";
  const std::string in_full = memory + "可关闭其他占用内存的程序、换用更小的模型，或切换到“无感挂机”后重新加载";
  const std::string in_idle = memory + "可关闭其他占用内存的程序，或换用更小的模型后重新加载";
  const std::string unexpected = "引擎进程意外退出（信号 9），该模型已停止共享。点击“加载”可重新启动";
  const Case cases[] = {
      {"the cgroup's count went up", {{"proc/self/cgroup", "0::/engines\n"}, {events, "oom 3\noom_kill 3\n"}}, true,
       in_full, "exited (signal 9, killed by the kernel for want of memory)"},
      {"the cgroup's count stayed", {{"proc/self/cgroup", "0::/engines\n"}, {events, "oom 3\noom_kill 3\n"}}, false,
       unexpected, "exited (signal 9)"},
      {"nothing counted", {{"proc/self/cgroup", "0::/engines\n"}}, false, in_full,
       "exited (signal 9, killed by the kernel for want of memory)"},
      {"nothing counted, in 无感挂机", {{"proc/self/cgroup", "0::/engines\n"}}, false, in_idle,
       "exited (signal 9, killed by the kernel for want of memory)", false, inference::ConcurrencyMode::Idle},
      {"nothing counted, sent by the client", {{"proc/self/cgroup", "0::/engines\n"}}, false, unexpected,
       "exited (signal 9)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fx.state.concurrency_mode.set(c.mode);
    testing::TempDir tree;
    for (const auto& [path, text] : c.tree) {
      std::filesystem::create_directories((tree.path() / path).parent_path());
      std::ofstream(tree.path() / path) << text;
    }
    auto inst = started_instance("m", tree.path());
    auto child = engine_of(inst);
    ASSERT_TRUE(child);
    log::Capture cap;
    const std::size_t reports = hooks.log->named("error_report").size();
    spawn_instance_watchdog(fx.handle(), inst);
    ASSERT_TRUE(wait_until([&] { return cap.contains("instance watchdog spawned: model=m"); }));

    if (c.counted) std::ofstream(tree.path() / events) << "oom 4\noom_kill 4\n";
    if (c.by_client) ASSERT_TRUE(child->signal(SIGKILL));
    else ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);  // as the kernel sends it: not through the client
    ASSERT_TRUE(hooks.log->wait_for("error_report", reports + 1));
    EXPECT_TRUE(cap.contains("instance watchdog: engine process " + c.logged + ", taking the instance down: model=m"));
    EXPECT_EQ(hooks.log->named("error_report").back(), (HookLog::Call{"error_report", "engine_down", "m: " + c.reason}));
    EXPECT_EQ(fx.shell.events_named("model-status-changed").back().payload,
              (json::json{{"message", c.reason}, {"model", "m"}, {"status", "error"}}));
    EXPECT_FALSE(registry_get(fx.handle(), "m"));
  }
}

// An unload retires the instance first, then stops its engine under the process lock. Neither
// the exit that its own stop causes nor an engine dying on its own as the unload begins is
// reported as a failure.
TEST_F(EngineExitTest, AnExitDuringAnUnloadIsNotReported) {
  for (const bool died_by_itself : {false, true}) {
    SCOPED_TRACE(died_by_itself ? "died as the unload began" : "ended by the unload's stop");
    auto inst = started_instance("m");
    auto child = engine_of(inst);
    ASSERT_TRUE(child);
    log::Capture cap;
    spawn_instance_watchdog(fx.handle(), inst);
    ASSERT_TRUE(wait_until([&] { return cap.contains("instance watchdog spawned: model=m"); }));

    if (died_by_itself) {
      // The watchdog's verdict comes before the retirement and waits for the process lock,
      // held here until the unload has retired the instance.
      auto parked = inst->process->try_lock();
      ASSERT_TRUE(parked);
      ASSERT_TRUE(child->signal(SIGKILL));
      ASSERT_TRUE(wait_until([&] { return cap.contains("engine process exited (signal 9)"); }));
      retire_instance(*inst);
      parked.unlock();
      ASSERT_TRUE(wait_until([&] { return cap.contains("instance watchdog exiting") || cap.contains("instance_down"); }));
      EXPECT_TRUE(cap.contains("instance watchdog exiting, instance retired: model=m"));
    } else {
      retire_instance(*inst);
    }
    auto guard = inst->process->try_lock();
    ASSERT_TRUE(guard);
    stop(guard);
    guard.unlock();

    ASSERT_TRUE(wait_until([&] { return cap.contains("instance watchdog exiting"); }));
    EXPECT_TRUE(child->reaped());
    EXPECT_FALSE(inst->taken_down.load());
    EXPECT_EQ(registry_get(fx.handle(), "m"), inst);  // the unload removes it itself
    EXPECT_TRUE(hooks.log->all().empty());           // no "error" status, no report
    EXPECT_TRUE(fx.shell.events_named("model-status-changed").empty());
    ASSERT_TRUE(registry_remove_if_same(fx.handle(), inst));
  }
}

// A restart stops the old engine and starts a new one under the process lock. The old engine's
// exit, even one the watchdog saw before the restart took the lock, leaves the new engine and
// its instance in service.
TEST_F(EngineExitTest, AnOldEnginesExitAfterARestartLeavesTheNewOne) {
  struct Case {
    const char* name;
    bool died_by_itself;  // else the restart's stop ended it
  };
  for (const Case& c : {Case{"stopped by the restart", false}, Case{"died as the restart began", true}}) {
    SCOPED_TRACE(c.name);
    auto inst = started_instance("m");
    const std::uint64_t g0 = inst->generation->load();
    auto old_engine = engine_of(inst);
    ASSERT_TRUE(old_engine);
    log::Capture cap;
    spawn_instance_watchdog(fx.handle(), inst);
    ASSERT_TRUE(wait_until([&] { return cap.contains("instance watchdog spawned: model=m"); }));

    auto guard = inst->process->try_lock();
    ASSERT_TRUE(guard);
    if (c.died_by_itself) {
      ASSERT_TRUE(old_engine->signal(SIGKILL));
      ASSERT_TRUE(wait_until([&] { return cap.contains("engine process exited (signal 9)"); }));
    }
    auto restarted = fx.runtime.block_on(restart_engine(&guard, fx.handle(), root.launch_spec(inst->port)));
    ASSERT_TRUE(restarted.ok()) << restarted.error();
    const std::uint64_t g1 = inst->generation->load();
    auto new_engine = engine_of(inst);
    guard.unlock();

    // The stop, or the start after it, is what the watchdog finds has moved the generation on.
    ASSERT_TRUE(wait_until([&] { return cap.contains("instance watchdog exiting") || cap.contains("instance_down"); }));
    EXPECT_TRUE(cap.contains(fmt::format("instance watchdog exiting, engine replaced/stopped (generation {} -> ", g0)));
    EXPECT_GT(g1, g0 + 1);
    ASSERT_TRUE(new_engine);
    EXPECT_EQ(new_engine->try_status(), ChildStatus::Running);
    EXPECT_FALSE(inst->retired.load());
    EXPECT_FALSE(inst->taken_down.load());
    EXPECT_FALSE(inst->gate->closed());
    EXPECT_EQ(registry_get(fx.handle(), "m"), inst);
    EXPECT_TRUE(hooks.log->all().empty());
    EXPECT_TRUE(fx.shell.events_named("model-status-changed").empty());

    auto g = inst->process->try_lock();
    ASSERT_TRUE(g);
    stop(g);
    ASSERT_TRUE(registry_remove_if_same(fx.handle(), inst));
  }
}

}  // namespace
}  // namespace orvanta::engine
