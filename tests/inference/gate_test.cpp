// The admission gate's closed state, its two separate pauses, and admission under contention.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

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

// A withdrawn gate answers its waiters and every later acquire at once, as a closed one does,
// but only until it resumes; what was admitted stays admitted.
TEST(GateClosing, WithdrawingTurnsWaitersAwayUntilTheGateResumes) {
  util::Runtime rt{2, 1};
  Askers a{rt, ConcurrencyGate::create(1)};
  GatePermit held = rt.block_on(ConcurrencyGate::acquire(a.gate));
  ASSERT_TRUE(held);
  a.spawn(3);
  ASSERT_TRUE(eventually([&] { return a.gate->waiters() == 3; }));

  a.gate->withdraw();
  ASSERT_TRUE(eventually([&] { return a.refused.load() == 3; }));
  EXPECT_TRUE(a.gate->lifecycle_paused());
  EXPECT_TRUE(a.gate->refusing());
  EXPECT_FALSE(a.gate->closed());
  EXPECT_EQ(a.gate->in_flight(), 1u);
  held.release();
  EXPECT_FALSE(rt.block_on(ConcurrencyGate::acquire(a.gate)));  // a free slot, still refused
  EXPECT_FALSE(ConcurrencyGate::try_acquire(a.gate));

  a.gate->resume();
  EXPECT_FALSE(a.gate->refusing());
  EXPECT_TRUE(rt.block_on(ConcurrencyGate::acquire(a.gate)));
  EXPECT_EQ(a.admitted.load(), 0);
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

// Admission on arrival takes a free slot only when a waiting task could take it too.
TEST(GateQueue, TryAcquireTakesAFreeSlotOnlyOfAnOpenGate) {
  struct Case {
    const char* what;
    std::function<void(ConcurrencyGate&)> set_up;
    bool admitted;
  };
  const Case cases[] = {
      {"open, one slot free", [](ConcurrencyGate&) {}, true},
      {"lifecycle pause", [](ConcurrencyGate& g) { g.pause(); }, false},
      {"external-load pause", [](ConcurrencyGate& g) { g.pause_external(); }, false},
      {"closed", [](ConcurrencyGate& g) { g.close(); }, false},
  };
  for (const Case& c : cases) {
    auto gate = ConcurrencyGate::create(2);
    GatePermit first = ConcurrencyGate::try_acquire(gate);
    ASSERT_TRUE(first) << c.what;
    c.set_up(*gate);
    GatePermit second = ConcurrencyGate::try_acquire(gate);
    EXPECT_EQ(static_cast<bool>(second), c.admitted) << c.what;
    EXPECT_EQ(gate->in_flight(), c.admitted ? 2u : 1u) << c.what;
  }
  auto full = ConcurrencyGate::create(1);
  GatePermit only = ConcurrencyGate::try_acquire(full);
  EXPECT_FALSE(ConcurrencyGate::try_acquire(full));
  EXPECT_EQ(full->in_flight(), 1u);
}

// The queue holds the limit plus the slack, and no more bytes than the waiting tasks' share of the
// memory budget (half of it), which the queues of every gate share; a place given back, or a
// raised limit, makes room, and a place refused for its bytes leaves no count behind. What a
// place holds counts in the budget beside what runs, and stays held when its task is admitted.
TEST(GateQueue, HoldsTheLimitPlusTheSlackWithinTheBudgetsShare) {
  constexpr std::uint64_t kShare = std::uint64_t{8} << 20;
  auto budget = std::make_shared<MemoryBudget>(2 * kShare);
  auto gate = ConcurrencyGate::create(2);
  std::vector<QueuePlace> places;
  for (std::uint32_t i = 0; i < 2 + kQueueSlack; ++i) {
    places.push_back(ConcurrencyGate::enter_queue(gate, budget, 100));
    ASSERT_TRUE(places.back()) << i;
  }
  EXPECT_FALSE(ConcurrencyGate::enter_queue(gate, budget, 1));
  EXPECT_EQ(gate->queued(), 2 + kQueueSlack);
  EXPECT_EQ(gate->queued_bytes(), (2 + kQueueSlack) * 100u);
  EXPECT_EQ(budget->held(), (2 + kQueueSlack) * 100u);
  places.front().release();
  places.push_back(ConcurrencyGate::enter_queue(gate, budget, 100));
  EXPECT_TRUE(places.back());
  gate->set_limit(3);
  places.push_back(ConcurrencyGate::enter_queue(gate, budget, 100));
  EXPECT_TRUE(places.back());
  EXPECT_FALSE(ConcurrencyGate::enter_queue(gate, budget, 1));
  places.clear();
  EXPECT_EQ(gate->queued(), 0u);
  EXPECT_EQ(gate->queued_bytes(), 0u);
  EXPECT_EQ(budget->held(), 0u);

  // The share is the budget's, whichever gate the task waits at.
  auto other = ConcurrencyGate::create(2);
  QueuePlace big = ConcurrencyGate::enter_queue(gate, budget, kShare - 10);
  ASSERT_TRUE(big);
  EXPECT_FALSE(ConcurrencyGate::enter_queue(other, budget, 11));
  EXPECT_EQ(other->queued(), 0u);  // the refused place took nothing
  QueuePlace fits = ConcurrencyGate::enter_queue(other, budget, 10);
  EXPECT_TRUE(fits);
  EXPECT_EQ(budget->waiting_held(), kShare);
  // What runs has the other half: a running reservation beyond it finds no room.
  BudgetHold running = MemoryBudget::try_reserve(budget, kShare);
  EXPECT_TRUE(running);
  EXPECT_FALSE(MemoryBudget::try_reserve(budget, 1));
  QueuePlace moved = std::move(big);
  EXPECT_EQ(gate->queued(), 1u);  // moving a place neither adds nor gives back
  // Admitted: the task leaves the queue and its share, and its bytes stay held.
  BudgetHold admitted = moved.admit();
  EXPECT_EQ(gate->queued(), 0u);
  EXPECT_EQ(admitted.bytes(), kShare - 10);
  EXPECT_EQ(budget->waiting_held(), 10u);
  EXPECT_EQ(budget->held(), 2 * kShare);
  EXPECT_TRUE(ConcurrencyGate::enter_queue(gate, budget, 0));
  admitted.release();
  running.release();
  fits = QueuePlace{};
  EXPECT_EQ(other->queued(), 0u);
  EXPECT_EQ(budget->held(), 0u);
  EXPECT_EQ(budget->waiting_held(), 0u);
}

// Threads racing for places: exactly what the bound allows gets one, by the count or by the
// bytes, however the entries interleave; a place refused for its bytes leaves no count behind.
TEST(GateQueue, RacingEntriesNeverPassTheBound) {
  constexpr int kThreads = 8;
  constexpr int kEach = 400;
  constexpr std::uint64_t kShare = std::uint64_t{96} << 20;
  struct Case {
    std::uint64_t bytes;
    std::size_t places;
  };
  const Case cases[] = {{kShare / 1024, 3 + kQueueSlack}, {kShare / 5, 5}};
  for (int round = 0; round < 20; ++round) {
    const Case& c = cases[round % 2];
    auto budget = std::make_shared<MemoryBudget>(2 * kShare);
    auto gate = ConcurrencyGate::create(3);
    std::atomic<bool> go{false};
    std::vector<std::vector<QueuePlace>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kEach; ++i)
          if (QueuePlace p = ConcurrencyGate::enter_queue(gate, budget, c.bytes)) got[t].push_back(std::move(p));
      });
    go.store(true);
    for (auto& th : threads) th.join();
    std::size_t total = 0;
    for (const auto& g : got) total += g.size();
    ASSERT_EQ(total, c.places) << "round " << round;
    ASSERT_EQ(gate->queued(), c.places) << "round " << round;
    got.clear();
    ASSERT_EQ(gate->queued(), 0u);
    ASSERT_EQ(gate->queued_bytes(), 0u);
    ASSERT_EQ(budget->held(), 0u);
  }
}

}  // namespace
}  // namespace orvanta::inference
