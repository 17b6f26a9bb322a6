// The admission gate's closed state, its two separate pauses, and admission under contention.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "inference/gate.hpp"
#include "util/async.hpp"
#include "util/runtime.hpp"

namespace orvanta::inference {
namespace {

using namespace std::chrono_literals;

// Waits (bounded, generously) until `cond` holds.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Tasks that each ask for a permit, note what they got, and hold an admitted permit until the
// gate is given `release_all`.
struct Askers {
  util::Runtime& rt;
  std::shared_ptr<ConcurrencyGate> gate;
  std::atomic<int> admitted{0}, refused{0};
  util::Notify release_all;
  std::vector<util::TaskHandle> tasks;

  void spawn(int n) {
    for (int i = 0; i < n; ++i)
      tasks.push_back(util::spawn_task(rt.executor(), [](Askers* self) -> util::Task<void> {
        auto op = ConcurrencyGate::acquire(self->gate);
        GatePermit p = co_await std::move(op);
        if (!p) {
          self->refused.fetch_add(1);
          co_return;
        }
        self->admitted.fetch_add(1);
        auto hold = self->release_all.notified();
        co_await std::move(hold);
      }(this)));
  }
  bool all_done() const {
    for (auto& t : tasks)
      if (!t.is_finished()) return false;
    return true;
  }
  ~Askers() {
    for (auto& t : tasks) t.abort();
    eventually([this] { return all_done(); });
  }
};

TEST(GateClosing, WakesEveryWaiterAndRefusesEveryLaterAcquire) {
  util::Runtime rt{2, 1};
  Askers a{rt, ConcurrencyGate::create(1)};
  GatePermit held = rt.block_on(ConcurrencyGate::acquire(a.gate));
  ASSERT_TRUE(held);
  a.spawn(3);
  ASSERT_TRUE(eventually([&] { return a.gate->waiters() == 3; }));

  a.gate->close();
  ASSERT_TRUE(eventually([&] { return a.refused.load() == 3; }));  // each gets exactly one answer
  EXPECT_EQ(a.admitted.load(), 0);
  EXPECT_TRUE(a.gate->closed());
  EXPECT_EQ(a.gate->in_flight(), 1u);  // what was admitted stays admitted...
  held.release();
  EXPECT_EQ(a.gate->in_flight(), 0u);  // ...and is given back as usual

  GatePermit late = rt.block_on(ConcurrencyGate::acquire(a.gate));  // free slots, but closed
  EXPECT_FALSE(late);
  EXPECT_EQ(a.gate->in_flight(), 0u);
  a.gate->resume();
  a.gate->set_limit(5);
  EXPECT_FALSE(rt.block_on(ConcurrencyGate::acquire(a.gate)));  // final
}

TEST(GatePauses, LiftingOnePauseNeverLiftsTheOther) {
  // Each order of lifting: the gate stays shut until the second pause is lifted too.
  for (bool external_first : {true, false}) {
    SCOPED_TRACE(external_first ? "external lifted first" : "lifecycle lifted first");
    util::Runtime rt{2, 1};
    Askers a{rt, ConcurrencyGate::create(2)};
    a.gate->pause();
    a.gate->pause_external();
    EXPECT_TRUE(a.gate->paused());
    a.spawn(3);
    ASSERT_TRUE(eventually([&] { return a.gate->waiters() == 3; }));

    if (external_first) a.gate->resume_external();
    else a.gate->resume();
    EXPECT_TRUE(a.gate->paused());
    EXPECT_EQ(a.gate->lifecycle_paused(), external_first);
    EXPECT_EQ(a.gate->external_paused(), !external_first);
    // Woken by the lift, every waiter finds the gate still shut and waits again.
    ASSERT_TRUE(eventually([&] { return a.gate->waiters() == 3; }));
    EXPECT_EQ(a.admitted.load(), 0);
    EXPECT_EQ(a.gate->in_flight(), 0u);

    if (external_first) a.gate->resume();
    else a.gate->resume_external();
    EXPECT_FALSE(a.gate->paused());
    ASSERT_TRUE(eventually([&] { return a.admitted.load() == 2 && a.gate->waiters() == 1; }));
    EXPECT_EQ(a.gate->in_flight(), 2u);
  }
}

// Eight runtime threads, many tasks taking and giving back permits while the gate is paused,
// resumed and its limit moved between 1 and 3: in flight never exceeds 3, and every task that
// asked is admitted in the end.
TEST(GateContention, NeverMoreInFlightThanTheLimitAndNoWaiterLost) {
  util::Runtime rt{8, 1};
  constexpr int kTasks = 64;
  constexpr int kRounds = 200;
  auto gate = ConcurrencyGate::create(3);
  std::atomic<int> active{0}, worst{0}, finished{0};
  for (int i = 0; i < kTasks; ++i)
    util::spawn_detached(rt.executor(), [](std::shared_ptr<ConcurrencyGate> g, std::atomic<int>* active,
                                            std::atomic<int>* worst, std::atomic<int>* finished) -> util::Task<void> {
      for (int r = 0; r < kRounds; ++r) {
        auto op = ConcurrencyGate::acquire(g);
        GatePermit p = co_await std::move(op);
        if (!p) co_return;
        int now = active->fetch_add(1) + 1;
        int seen = worst->load();
        while (now > seen && !worst->compare_exchange_weak(seen, now)) {
        }
        auto yield = boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        co_await std::move(yield);
        active->fetch_sub(1);
      }
      finished->fetch_add(1);
    }(gate, &active, &worst, &finished));

  // Disturb it from outside while it runs.
  for (int i = 0; i < 200 && finished.load() < kTasks; ++i) {
    gate->pause();
    std::this_thread::yield();
    gate->resume();
    gate->pause_external();
    std::this_thread::yield();
    gate->resume_external();
    gate->set_limit(1 + static_cast<std::uint32_t>(i % 3));
  }
  gate->set_limit(3);
  ASSERT_TRUE(eventually([&] { return finished.load() == kTasks; }, 120s))
      << finished.load() << " of " << kTasks << " finished, " << gate->waiters() << " waiting";
  EXPECT_LE(worst.load(), 3);
  EXPECT_EQ(gate->in_flight(), 0u);
  EXPECT_EQ(gate->waiters(), 0u);
}

}  // namespace
}  // namespace orvanta::inference
