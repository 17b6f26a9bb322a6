#include "util/runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "util/async.hpp"
#include "util/log.hpp"

namespace orvanta::util {
namespace {

using namespace std::chrono_literals;

void wait_task_finished(const TaskHandle& h) {
  for (auto start = std::chrono::steady_clock::now(); !h.is_finished();) {
    ASSERT_LT(std::chrono::steady_clock::now() - start, 120s) << "task did not end";
    std::this_thread::sleep_for(1ms);
  }
}

// Restores the process clock after a test that installs its own.
struct ClockReset {
  ~ClockReset() { set_clock(nullptr); }
};

TEST(Runtime, CurrentIsTheLatestRuntime) {
  {
    Runtime rt(2, 1);
    EXPECT_TRUE(Runtime::has_current());
    EXPECT_EQ(&Runtime::current(), &rt);
    rt.shutdown();
    rt.shutdown();  // idempotent
  }
  EXPECT_FALSE(Runtime::has_current());
}

TEST(Runtime, RunBlockingRunsOnThePoolAndResumesOnTheCaller) {
  Runtime rt(2, 2);
  struct Seen {
    bool f_on_loop = true;
    bool f_on_pool = false;
    bool resumed_on_caller = false;
  };
  Seen seen = rt.block_on([](Runtime& rt) -> Task<Seen> {
    Seen s;
    co_await run_blocking([&] {
      s.f_on_loop = rt.io().get_executor().running_in_this_thread();
      s.f_on_pool = rt.blocking_pool().get_executor().running_in_this_thread();
    });
    s.resumed_on_caller = rt.io().get_executor().running_in_this_thread();
    co_return s;
  }(rt));
  EXPECT_FALSE(seen.f_on_loop);
  EXPECT_TRUE(seen.f_on_pool);
  EXPECT_TRUE(seen.resumed_on_caller);
}

TEST(Runtime, RunBlockingResults) {
  Runtime rt;
  // A value, a move-only value, nothing, and an exception crossing back to the caller.
  EXPECT_EQ(rt.block_on([]() -> Task<int> { co_return co_await run_blocking([] { return 41; }) + 1; }()), 42);
  auto p = rt.block_on([]() -> Task<std::unique_ptr<std::string>> {
    co_return co_await run_blocking([] { return std::make_unique<std::string>("moved"); });
  }());
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, "moved");
  int side = 0;
  rt.block_on([](int& side) -> Task<void> { co_await run_blocking([&] { side = 7; }); }(side));
  EXPECT_EQ(side, 7);
  EXPECT_THROW(rt.block_on([]() -> Task<void> {
    co_await run_blocking([]() -> int { throw std::runtime_error("blocked"); });
  }()),
               std::runtime_error);
}

TEST(Runtime, BlockOnRethrows) {
  Runtime rt;
  try {
    rt.block_on([]() -> Task<int> {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      throw std::invalid_argument("nope");
    }());
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "nope");
  }
}

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Work on the network loop runs on its one thread, which is none of the pool's, and a blocking
// call made from there resumes there.
TEST(Runtime, TheNetworkLoopIsOneThreadOfItsOwn) {
  Runtime rt(2, 1);
  struct Seen {
    std::set<std::thread::id> threads;
    bool on_pool = false;
    bool resumed_on_loop = false;
    std::string name;
  };
  Notify done;
  Seen seen;
  spawn_detached(rt.net_executor(),
                 [](Runtime& rt, Seen& s, Notify& done) -> Task<void> {
                   for (int i = 0; i < 20; ++i) {
                     s.threads.insert(std::this_thread::get_id());
                     s.on_pool = s.on_pool || rt.io().get_executor().running_in_this_thread();
                     co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                   }
                   co_await run_blocking([] {});
                   s.resumed_on_loop = rt.net_io().get_executor().running_in_this_thread();
                   s.name = thread_name();
                   done.notify_one();
                 }(rt, seen, done));
  rt.block_on(done.notified());
  EXPECT_EQ(seen.threads.size(), 1u);
  EXPECT_FALSE(seen.on_pool);
  EXPECT_TRUE(seen.resumed_on_loop);
  EXPECT_EQ(seen.name, "orv-net");
}

// Work on the network loop needs no strand, as its one thread serialises it; work on the pool
// does. A coroutine spawned on the network loop runs on the loop itself, not on a strand.
TEST(Runtime, OnlyTheNetworkLoopIsSerialWithoutAStrand) {
  Runtime rt(2, 1);
  asio::io_context other;
  const struct {
    const char* what;
    Executor ex;
    bool serial;
  } cases[] = {
      {"network loop", rt.net_executor(), true},
      {"network loop, tracked", asio::prefer(rt.net_io().get_executor(), asio::execution::outstanding_work.tracked), true},
      {"strand on the network loop", asio::make_strand(rt.net_executor()), true},
      {"pool", rt.executor(), false},
      {"strand on the pool", asio::make_strand(rt.executor()), false},
      {"another loop", other.get_executor(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_serial(c.ex), c.serial) << c.what;
    const Executor s = serial_executor(c.ex);
    EXPECT_EQ(s == c.ex, c.serial) << c.what;  // a new strand where needed, else the executor itself
  }
  Notify done;
  bool on_strand = true;
  spawn_detached(rt.net_executor(),
                 [](bool& on_strand, Notify& done) -> Task<void> {
                   Executor ex = co_await asio::this_coro::executor;
                   on_strand = ex.target<asio::strand<Executor>>() != nullptr;
                   done.notify_one();
                 }(on_strand, done));
  rt.block_on(done.notified());
  EXPECT_FALSE(on_strand);
}

// Work left waiting in one loop on an operation of the other when the runtime goes: a coroutine
// of the network loop waiting on a timer of the pool's loop, and the reverse. Destroying it
// must not reach a loop that is already gone (the sanitizer build sees any such use).
TEST(Runtime, WorkWaitingAcrossTheLoopsIsDroppedSafely) {
  std::atomic<int> waiting{0};
  {
    Runtime rt(2, 1);
    auto wait_on = [](asio::io_context& other, std::atomic<int>& waiting) -> Task<void> {
      asio::steady_timer t(other, std::chrono::hours(1));
      waiting.fetch_add(1);
      co_await t.async_wait(asio::use_awaitable);
    };
    spawn_detached(rt.net_executor(), wait_on(rt.io(), waiting));
    spawn_detached(rt.executor(), wait_on(rt.net_io(), waiting));
    for (auto start = std::chrono::steady_clock::now(); waiting.load() < 2;) {
      ASSERT_LT(std::chrono::steady_clock::now() - start, 120s);
      std::this_thread::sleep_for(1ms);
    }
  }
  SUCCEED();
}

TEST(Runtime, SpawnDetachedLogsAnEscapingError) {
  Runtime rt;
  log::Capture cap;
  Notify done;
  spawn_detached([](Notify& done) -> Task<void> {
    done.notify_one();
    throw std::runtime_error("escaped");
    co_return;
  }(done), "detached-job");
  rt.block_on(done.notified());
  for (int i = 0; i < 10000 && !cap.contains("escaped"); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(cap.contains("detached-job"));
  EXPECT_TRUE(cap.contains("escaped"));
}

TEST(Clock, TestClockMakesLongSleepsInstantAndAdvances) {
  ClockReset reset;
  auto tc = std::make_shared<TestClock>();
  set_clock(tc);
  EXPECT_EQ(&clock(), tc.get());
  Runtime rt;
  auto t0 = clock().now();
  auto s0 = clock().system_now();
  rt.block_on([]() -> Task<void> {
    co_await sleep_for(1h);
    co_await sleep_for(30min);
  }());
  EXPECT_EQ(clock().now() - t0, 90min);
  EXPECT_EQ(clock().system_now() - s0, 90min);
  tc->advance(5s);
  EXPECT_EQ(clock().now() - t0, 90min + 5s);
  set_clock(nullptr);
  EXPECT_NE(dynamic_cast<SystemClock*>(&clock()), nullptr);
}

TEST(Clock, ScaledTestClockWaitsAFractionAndAdvancesFully) {
  Runtime rt;
  TestClock tc(1e-6);  // one hour becomes 3.6 ms
  auto t0 = tc.now();
  rt.block_on(tc.sleep(1h));
  EXPECT_EQ(tc.now() - t0, 1h);
}

// A deadline on virtual time passes only when the time does: sleep_until never moves the clock,
// ends once advance() (or another's sleep) reaches the deadline, at once for one already
// passed, and ends with operation_aborted when cancelled.
TEST(Clock, TestClockSleepUntilWaitsForTheTimeToReachTheDeadline) {
  Runtime rt;
  TestClock tc;
  const auto t0 = tc.now();
  std::atomic<bool> ended{false};
  auto h = spawn_task(rt.executor(), [](TestClock& c, Clock::steady_point t, std::atomic<bool>& ended) -> Task<void> {
    auto op = c.sleep_until(t);
    co_await std::move(op);
    ended = true;
  }(tc, t0 + 10s, ended));
  tc.advance(9s);
  rt.block_on(tc.sleep(500ms));  // another's sleep moves the time too, short of the deadline
  EXPECT_FALSE(ended.load());
  EXPECT_EQ(tc.now() - t0, 9s + 500ms);
  rt.block_on(tc.sleep(500ms));
  wait_task_finished(h);
  EXPECT_TRUE(ended.load());
  EXPECT_EQ(tc.now() - t0, 10s);  // the deadline itself moved nothing

  rt.block_on(tc.sleep_until(t0));  // passed already
  EXPECT_EQ(tc.now() - t0, 10s);

  std::atomic<int> code{-1};
  auto waiting = spawn_task(rt.executor(), [](TestClock& c, Clock::steady_point t, std::atomic<int>& code) -> Task<void> {
    try {
      auto op = c.sleep_until(t);
      co_await std::move(op);
      code = 0;
    } catch (const boost::system::system_error& e) {
      code = e.code().value();
    }
  }(tc, t0 + 1h, code));
  waiting.abort();
  wait_task_finished(waiting);
  EXPECT_EQ(code.load(), static_cast<int>(asio::error::operation_aborted));
  EXPECT_EQ(tc.now() - t0, 10s);
}

// A sleep ends with operation_aborted when its coroutine is cancelled, on every clock.
TEST(Clock, CancelledSleepEndsWithOperationAborted) {
  Runtime rt;
  SystemClock real;
  TestClock scaled(1.0);
  for (Clock* c : {static_cast<Clock*>(&real), static_cast<Clock*>(&scaled)}) {
    std::atomic<int> code{-1};
    Notify started;
    auto h = spawn_task(rt.executor(), [](Clock& c, Notify& started, std::atomic<int>& code) -> Task<void> {
      started.notify_one();
      try {
        co_await c.sleep(1h);
        code = 0;
      } catch (const boost::system::system_error& e) {
        code = e.code().value();
      }
    }(*c, started, code));
    rt.block_on(started.notified());
    h.abort();
    wait_task_finished(h);
    EXPECT_EQ(code.load(), static_cast<int>(asio::error::operation_aborted));
  }
  // Virtual time (no scale): the sleep yields once, and a cancellation seen there aborts it too.
  TestClock instant;
  auto aborted = rt.block_on([](TestClock& c) -> Task<bool> {
    asio::cancellation_signal sig;
    auto ex = co_await asio::this_coro::executor;
    auto fut = asio::co_spawn(ex, c.sleep(1h), asio::bind_cancellation_slot(sig.slot(), asio::use_future));
    sig.emit(asio::cancellation_type::terminal);
    while (fut.wait_for(0s) != std::future_status::ready) co_await asio::post(ex, asio::use_awaitable);
    try {
      fut.get();
      co_return false;
    } catch (const boost::system::system_error& e) {
      co_return e.code() == asio::error::operation_aborted;
    }
  }(instant));
  EXPECT_TRUE(aborted);
}

}  // namespace
}  // namespace orvanta::util
