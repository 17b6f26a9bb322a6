#include "util/async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "util/log.hpp"

namespace orvanta::util {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// A lost wake-up shows as a coroutine that never ends; this turns it into a failure instead of
// a hung test run.
constexpr auto kDeadlock = 120s;

[[noreturn]] void deadlocked(const char* what) {
  std::fprintf(stderr, "deadlock: %s did not finish\n", what);
  std::fflush(stderr);
  std::abort();
}

template <class T>
T run(Runtime& rt, Task<T> task) {
  auto fut = asio::co_spawn(asio::make_strand(rt.executor()), std::move(task), asio::use_future);
  if (fut.wait_for(kDeadlock) != std::future_status::ready) deadlocked("run");
  return fut.get();
}

// Runs every task concurrently (each on its own strand) and waits for all of them.
void run_all(Runtime& rt, std::vector<Task<void>> tasks) {
  std::vector<std::future<void>> futs;
  for (auto& t : tasks) {
    futs.push_back(asio::co_spawn(asio::make_strand(rt.executor()), std::move(t), asio::use_future));
  }
  for (auto& f : futs) {
    if (f.wait_for(kDeadlock) != std::future_status::ready) deadlocked("run_all");
    f.get();
  }
}

void wait_finished(const TaskHandle& h) {
  for (auto start = std::chrono::steady_clock::now(); !h.is_finished();) {
    if (std::chrono::steady_clock::now() - start > kDeadlock) deadlocked("task");
    std::this_thread::sleep_for(1ms);
  }
}

Task<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// A few round trips through the loop: enough for a runnable coroutine to get going.
void settle(Runtime& rt) {
  run(rt, []() -> Task<void> {
    for (int i = 0; i < 20; ++i) co_await yield();
  }());
}

std::chrono::microseconds random_us(int max) {
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::chrono::microseconds(std::uniform_int_distribution<int>(0, max)(rng));
}

// --- AsyncMutex --------------------------------------------------------------------------------------

TEST(AsyncMutex, ExcludesUnderContention) {
  Runtime rt(4);
  AsyncMutex m;
  std::atomic<int> inside{0};
  int counter = 0;  // guarded by m
  std::atomic<bool> overlap{false};
  std::vector<Task<void>> tasks;
  for (int i = 0; i < 48; ++i) {
    tasks.push_back([](AsyncMutex& m, std::atomic<int>& inside, int& counter,
                       std::atomic<bool>& overlap) -> Task<void> {
      for (int k = 0; k < 400; ++k) {
        auto g = co_await m.lock();
        if (inside.fetch_add(1) != 0) overlap = true;
        int seen = counter;
        if (k % 3 == 0) co_await yield();
        counter = seen + 1;
        inside.fetch_sub(1);
      }
    }(m, inside, counter, overlap));
  }
  run_all(rt, std::move(tasks));
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(counter, 48 * 400);
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, FifoAndTryLockNeverWaits) {
  Runtime rt(4);
  AsyncMutex m;
  std::vector<int> order;
  run(rt, [](AsyncMutex& m, std::vector<int>& order) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto held = co_await m.lock();
    EXPECT_TRUE(m.is_locked());
    EXPECT_FALSE(m.try_lock().owns_lock());
    std::vector<std::future<void>> waiters;
    for (int i = 0; i < 5; ++i) {
      // Same strand: each waiter queues up before the next one starts.
      waiters.push_back(asio::co_spawn(
          ex,
          [](AsyncMutex& m, std::vector<int>& order, int i) -> Task<void> {
            auto g = co_await m.lock();
            order.push_back(i);
            co_await yield();
          }(m, order, i),
          asio::use_future));
      for (int k = 0; k < 5; ++k) co_await yield();
    }
    held.unlock();
    EXPECT_FALSE(held.owns_lock());
    // The lock passes straight to the first waiter: it is never free in between.
    EXPECT_FALSE(m.try_lock().owns_lock());
    for (auto& w : waiters) {
      while (w.wait_for(0s) != std::future_status::ready) co_await yield();
    }
  }(m, order));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  auto g = m.try_lock();
  EXPECT_TRUE(g.owns_lock());
  AsyncMutex::Guard moved = std::move(g);
  EXPECT_FALSE(g.owns_lock());
  EXPECT_TRUE(moved.owns_lock());
  moved = AsyncMutex::Guard();
  EXPECT_FALSE(m.is_locked());
}

// --- AsyncSemaphore ----------------------------------------------------------------------------------

TEST(AsyncSemaphore, NeverExceedsPermitsAndLosesNone) {
  Runtime rt(4);
  AsyncSemaphore sem(3);
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  std::atomic<int> done{0};
  std::vector<Task<void>> tasks;
  for (int i = 0; i < 48; ++i) {
    tasks.push_back([](AsyncSemaphore& sem, std::atomic<int>& inside, std::atomic<int>& max_inside,
                       std::atomic<int>& done) -> Task<void> {
      for (int k = 0; k < 400; ++k) {
        auto p = co_await sem.acquire();
        int now = inside.fetch_add(1) + 1;
        for (int m = max_inside.load(); now > m && !max_inside.compare_exchange_weak(m, now);) {
        }
        if (k % 2 == 0) co_await yield();
        inside.fetch_sub(1);
      }
      done.fetch_add(1);
    }(sem, inside, max_inside, done));
  }
  run_all(rt, std::move(tasks));
  EXPECT_EQ(done.load(), 48);
  EXPECT_LE(max_inside.load(), 3);
  EXPECT_EQ(sem.available(), 3u);
}

TEST(AsyncSemaphore, TryAcquireAndPermitMoves) {
  AsyncSemaphore sem(1);
  auto a = sem.try_acquire();
  EXPECT_TRUE(a);
  EXPECT_FALSE(sem.try_acquire());
  EXPECT_EQ(sem.available(), 0u);
  AsyncSemaphore::Permit b = std::move(a);
  EXPECT_FALSE(a);
  b.release();
  b.release();  // a second release gives nothing back
  EXPECT_EQ(sem.available(), 1u);
}

// --- cancellation racing a grant -----------------------------------------------------------------------

// Waiters give up after a random short time while the holders hand the permit on: whichever of
// the grant and the cancellation wins, no permit may be kept by a waiter that went away.
TEST(AsyncCancellation, TimedOutWaitersNeverKeepAPermitOrTheLock) {
  Runtime rt(4);
  AsyncSemaphore sem(1);
  AsyncMutex m;
  std::atomic<int> acquired{0};
  std::atomic<int> timed_out{0};
  std::vector<Task<void>> tasks;
  for (int i = 0; i < 16; ++i) {
    tasks.push_back([](AsyncSemaphore& sem, AsyncMutex& m, std::atomic<int>& acquired,
                       std::atomic<int>& timed_out) -> Task<void> {
      SystemClock sc;
      for (int k = 0; k < 300; ++k) {
        auto r = co_await (sem.acquire() || sc.sleep(random_us(60)));
        if (r.index() == 0) {
          acquired.fetch_add(1);
          if (k % 2 == 0) co_await yield();
        } else {
          timed_out.fetch_add(1);
        }
        auto r2 = co_await (m.lock() || sc.sleep(random_us(60)));
        if (r2.index() == 0) co_await yield();
      }
    }(sem, m, acquired, timed_out));
  }
  run_all(rt, std::move(tasks));
  EXPECT_GT(acquired.load(), 0);
  EXPECT_EQ(sem.available(), 1u);
  EXPECT_FALSE(m.is_locked());
  // Both still work for the next one.
  run(rt, [](AsyncSemaphore& sem, AsyncMutex& m) -> Task<void> {
    auto p = co_await sem.acquire();
    auto g = co_await m.lock();
  }(sem, m));
}

// A notify_one racing a waiter's time-out: either the waiter was woken or the wake-up is stored.
TEST(AsyncCancellation, NotifyOneRacingATimeoutIsNeverLost) {
  Runtime rt(4);
  int woken = 0;
  for (int i = 0; i < 1500; ++i) {
    Notify n;
    std::thread notifier([&n] {
      auto until = std::chrono::steady_clock::now() + random_us(80);
      while (std::chrono::steady_clock::now() < until) {
      }
      n.notify_one();
    });
    bool was_woken = run(rt, [](Notify& n) -> Task<bool> {
      SystemClock sc;
      auto r = co_await (n.notified() || sc.sleep(random_us(80)));
      co_return r.index() == 0;
    }(n));
    notifier.join();
    if (was_woken) {
      ++woken;
      continue;
    }
    // Timed out: the notification must be waiting for the next notified().
    bool stored = run(rt, [](Notify& n) -> Task<bool> {
      SystemClock sc;
      auto r = co_await (n.notified() || sc.sleep(60s));
      co_return r.index() == 0;
    }(n));
    ASSERT_TRUE(stored) << "lost notification in round " << i;
  }
  EXPECT_GT(woken, 0);
}

// --- Notify ------------------------------------------------------------------------------------------

TEST(Notify, PingPongAcrossThreadsLosesNoWakeUp) {
  Runtime rt(4);
  constexpr int kPairs = 8;
  constexpr int kRounds = 5000;
  std::vector<std::unique_ptr<Notify>> a, b;
  std::vector<Task<void>> tasks;
  for (int p = 0; p < kPairs; ++p) {
    a.push_back(std::make_unique<Notify>());
    b.push_back(std::make_unique<Notify>());
    tasks.push_back([](Notify& a, Notify& b) -> Task<void> {
      for (int i = 0; i < kRounds; ++i) {
        a.notify_one();
        co_await b.notified();
      }
    }(*a.back(), *b.back()));
    tasks.push_back([](Notify& a, Notify& b) -> Task<void> {
      for (int i = 0; i < kRounds; ++i) {
        co_await a.notified();
        b.notify_one();
      }
    }(*a.back(), *b.back()));
  }
  run_all(rt, std::move(tasks));
}

// The admission-gate pattern: waiters check a condition and wait with a ticket; the driver changes
// the condition and wakes everybody. A wake-all landing between a check and its wait must not be
// lost.
TEST(Notify, WakeAllWithTicketsLosesNoWaiter) {
  Runtime rt(4);
  constexpr int kWaiters = 16;
  constexpr int kRounds = 1500;
  Notify gate, arrived_n;
  std::atomic<int> round{0};
  std::atomic<int> arrived{0};
  std::vector<Task<void>> tasks;
  for (int w = 0; w < kWaiters; ++w) {
    tasks.push_back([](Notify& gate, Notify& arrived_n, std::atomic<int>& round,
                       std::atomic<int>& arrived) -> Task<void> {
      for (int r = 1; r <= kRounds; ++r) {
        for (;;) {
          auto t = gate.ticket();
          if (round.load() >= r) break;
          co_await gate.notified(t);
        }
        arrived.fetch_add(1);
        arrived_n.notify_waiters();
      }
    }(gate, arrived_n, round, arrived));
  }
  tasks.push_back([](Notify& gate, Notify& arrived_n, std::atomic<int>& round,
                     std::atomic<int>& arrived) -> Task<void> {
    for (int r = 1; r <= kRounds; ++r) {
      round.store(r);
      gate.notify_waiters();
      for (;;) {
        auto t = arrived_n.ticket();
        if (arrived.load() >= r * kWaiters) break;
        co_await arrived_n.notified(t);
      }
    }
  }(gate, arrived_n, round, arrived));
  run_all(rt, std::move(tasks));
  EXPECT_EQ(arrived.load(), kWaiters * kRounds);
}

TEST(Notify, PermitAndWakeAllSemantics) {
  Runtime rt(4);
  Notify n;
  // Two notify_one without a waiter store one permit, not two.
  n.notify_one();
  n.notify_one();
  run(rt, n.notified());
  auto waiter = spawn_task(rt.executor(), n.notified());
  settle(rt);
  EXPECT_FALSE(waiter.is_finished());
  // notify_waiters wakes the current waiter...
  n.notify_waiters();
  wait_finished(waiter);
  // ...and stores nothing for later ones.
  auto late = spawn_task(rt.executor(), n.notified());
  settle(rt);
  EXPECT_FALSE(late.is_finished());
  n.notify_one();
  wait_finished(late);
  // A ticket taken before a wake-all completes at once, even though nobody waited then.
  auto t = n.ticket();
  n.notify_waiters();
  run(rt, n.notified(t));
}

// --- TaskHandle --------------------------------------------------------------------------------------

TEST(TaskHandle, IsFinishedAndAbortFromOutside) {
  Runtime rt(4);
  Notify go;
  std::atomic<bool> ran{false};
  auto h = spawn_task(rt.executor(), [](Notify& go, std::atomic<bool>& ran) -> Task<void> {
    co_await go.notified();
    ran = true;
  }(go, ran));
  EXPECT_TRUE(h.valid());
  settle(rt);
  EXPECT_FALSE(h.is_finished());
  go.notify_one();
  wait_finished(h);
  EXPECT_TRUE(ran.load());
  h.abort();  // after the end: nothing happens

  std::atomic<int> code{0};
  std::atomic<bool> after{false};
  auto blocked = spawn_task(rt.executor(), [](Notify& go, std::atomic<int>& code,
                                               std::atomic<bool>& after) -> Task<void> {
    try {
      co_await go.notified();
      after = true;
    } catch (const boost::system::system_error& e) {
      code = e.code().value();
      throw;
    }
  }(go, code, after));
  settle(rt);
  // abort from several threads at once; none of them waits for the task.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([blocked] { blocked.abort(); });
  for (auto& t : threads) t.join();
  wait_finished(blocked);
  EXPECT_EQ(code.load(), static_cast<int>(asio::error::operation_aborted));
  EXPECT_FALSE(after.load());
  // The aborted waiter left the queue: a wake-up now is stored for the next waiter.
  go.notify_one();
  run(rt, go.notified());
}

TEST(TaskHandle, TaskAbortsItselfAndReleasesWhatItHolds) {
  Runtime rt(4);
  log::Capture cap;
  AsyncMutex m;
  Notify handle_set;
  auto handle = std::make_shared<TaskHandle>();
  std::atomic<bool> before{false};
  std::atomic<bool> after{false};
  *handle = spawn_task(rt.executor(),
                       [](std::shared_ptr<TaskHandle> self, Notify& handle_set, AsyncMutex& m,
                          std::atomic<bool>& before, std::atomic<bool>& after) -> Task<void> {
                         co_await handle_set.notified();
                         auto g = co_await m.lock();
                         self->abort();  // returns at once; the task ends at its next wait
                         before = true;
                         SystemClock real;
                         co_await real.sleep(1h);
                         after = true;
                       }(handle, handle_set, m, before, after),
                       "self-aborting");
  handle_set.notify_one();
  wait_finished(*handle);
  EXPECT_TRUE(before.load());
  EXPECT_FALSE(after.load());
  EXPECT_FALSE(m.is_locked());
  // An aborted task is not an error worth a log line.
  EXPECT_FALSE(cap.contains("self-aborting"));
}

TEST(TaskHandle, EscapingErrorIsLogged) {
  Runtime rt(2);
  log::Capture cap;
  auto h = spawn_task(rt.executor(), []() -> Task<void> {
    co_await yield();
    throw std::runtime_error("kaputt");
  }(), "failing-task");
  wait_finished(h);
  EXPECT_TRUE(cap.contains("failing-task"));
  EXPECT_TRUE(cap.contains("kaputt"));
  TaskHandle empty;
  EXPECT_FALSE(empty.valid());
  empty.abort();
}

// --- UnboundedQueue ----------------------------------------------------------------------------------

TEST(UnboundedQueue, ManyProducersKeepEachOrder) {
  Runtime rt(4);
  UnboundedQueue<std::pair<int, int>> q;
  constexpr int kProducers = 4;
  constexpr int kItems = 5000;
  auto consumer = std::async(std::launch::async, [&] {
    return run(rt, [](UnboundedQueue<std::pair<int, int>>& q) -> Task<std::vector<int>> {
      std::vector<int> next(kProducers, 0);
      int total = 0;
      bool in_order = true;
      while (auto item = co_await q.pop()) {
        auto [p, i] = *item;
        if (next[p] != i) in_order = false;
        next[p] = i + 1;
        ++total;
      }
      co_return std::vector<int>{total, in_order ? 1 : 0};
    }(q));
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kItems; ++i) EXPECT_TRUE(q.push({p, i}));
    });
  }
  for (auto& t : producers) t.join();
  q.close();
  auto result = consumer.get();
  EXPECT_EQ(result[0], kProducers * kItems);
  EXPECT_EQ(result[1], 1);
}

TEST(UnboundedQueue, CloseDrainsThenEnds) {
  Runtime rt(2);
  UnboundedQueue<std::unique_ptr<int>> q;
  EXPECT_TRUE(q.push(std::make_unique<int>(1)));
  EXPECT_TRUE(q.push(std::make_unique<int>(2)));
  q.close();
  EXPECT_TRUE(q.is_closed());
  EXPECT_FALSE(q.push(std::make_unique<int>(3)));
  EXPECT_EQ(q.size(), 2u);
  auto popped = run(rt, [](UnboundedQueue<std::unique_ptr<int>>& q) -> Task<std::vector<int>> {
    std::vector<int> out;
    while (auto x = co_await q.pop()) out.push_back(**x);
    // Stays ended.
    if (!co_await q.pop()) out.push_back(-1);
    co_return out;
  }(q));
  EXPECT_EQ(popped, (std::vector<int>{1, 2, -1}));
  EXPECT_FALSE(q.try_pop().has_value());

  // A pop already waiting when the queue closes ends with nullopt.
  UnboundedQueue<int> q2;
  std::atomic<int> got{0};
  auto waiter = spawn_task(rt.executor(), [](UnboundedQueue<int>& q, std::atomic<int>& got) -> Task<void> {
    auto x = co_await q.pop();
    got = x ? 1 : 2;
  }(q2, got));
  settle(rt);
  EXPECT_FALSE(waiter.is_finished());
  std::thread([&q2] { q2.close(); }).join();
  wait_finished(waiter);
  EXPECT_EQ(got.load(), 2);
}

// A pop that times out takes nothing: every item pushed is received exactly once.
TEST(UnboundedQueue, TimedOutPopsLoseNoItem) {
  Runtime rt(4);
  UnboundedQueue<int> q;
  constexpr int kItems = 3000;
  auto producer = std::thread([&q] {
    for (int i = 0; i < kItems; ++i) {
      q.push(i);
      if (i % 7 == 0) std::this_thread::sleep_for(random_us(50));
    }
    q.close();
  });
  auto received = run(rt, [](UnboundedQueue<int>& q) -> Task<std::vector<int>> {
    SystemClock sc;
    std::vector<int> out;
    for (;;) {
      auto r = co_await (q.pop() || sc.sleep(random_us(40)));
      if (r.index() == 1) continue;
      auto item = std::get<0>(std::move(r));
      if (!item) break;
      out.push_back(*item);
    }
    co_return out;
  }(q));
  producer.join();
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kItems));
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(received[i], i);
}

}  // namespace
}  // namespace orvanta::util
