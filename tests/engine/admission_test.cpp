// The admission gate and the throughput calibrator.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine_support.hpp"
#include "inference/calibrator.hpp"
#include "inference/gate.hpp"
#include "util/async.hpp"

namespace orvanta::inference {
namespace {

using testing::AppFixture;

// Tasks that take a permit each and hold it until told to let go.
struct Holders {
  AppFixture& fx;
  std::shared_ptr<ConcurrencyGate> gate;
  std::atomic<int> admitted{0};
  std::vector<std::shared_ptr<util::Notify>> release;
  std::vector<util::TaskHandle> tasks;

  void spawn(int n) {
    for (int i = 0; i < n; ++i) {
      auto done = std::make_shared<util::Notify>();
      release.push_back(done);
      tasks.push_back(util::spawn_task(
          fx.runtime.executor(),
          [](std::shared_ptr<ConcurrencyGate> g, std::shared_ptr<util::Notify> d, std::atomic<int>* count) -> util::Task<void> {
            auto admit = ConcurrencyGate::acquire(g);
            auto permit = co_await std::move(admit);
            count->fetch_add(1);
            co_await d->notified();
          }(gate, done, &admitted)));
    }
  }
  std::vector<int> finished;
  // Lets holder i go (its permit is released when its task ends).
  void finish(int i) {
    finished.push_back(i);
    release[static_cast<std::size_t>(i)]->notify_one();
  }
  // Waits (bounded) until the gate is at rest: every holder let go has ended, and every holder
  // not admitted is parked in the gate, so that nothing can move without a new event. Then
  // tells whether exactly `n` were admitted so far.
  bool settle(int n) {
    auto at_rest = [&] {
      for (int i : finished)
        if (!tasks[static_cast<std::size_t>(i)].is_finished()) return false;
      return gate->waiting() == tasks.size() - static_cast<std::size_t>(admitted.load());
    };
    for (int i = 0; i < 20000 && !at_rest(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return at_rest() && admitted.load() == n;
  }
  ~Holders() {
    for (auto& t : tasks) t.abort();
    for (auto& t : tasks)
      for (int i = 0; i < 2000 && !t.is_finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

TEST(ConcurrencyGate, LimitAdmitsAndReleaseLetsTheNextIn) {
  AppFixture fx;
  Holders h{fx, ConcurrencyGate::create(2)};
  h.spawn(3);
  EXPECT_TRUE(h.settle(2));
  EXPECT_EQ(h.gate->in_flight(), 2u);
  h.finish(0);
  h.finish(1);
  EXPECT_TRUE(h.settle(3));
}

TEST(ConcurrencyGate, LoweredLimitWithdrawsNothingAndAdmitsBelowIt) {
  AppFixture fx;
  Holders h{fx, ConcurrencyGate::create(4)};
  h.spawn(4);
  ASSERT_TRUE(h.settle(4));
  h.gate->set_limit(2);
  h.spawn(1);  // holder 4 waits
  EXPECT_TRUE(h.settle(4));
  h.finish(0);
  EXPECT_TRUE(h.settle(4));  // 3 in flight, limit 2
  h.finish(1);
  EXPECT_TRUE(h.settle(4));  // 2 in flight, still full
  h.finish(2);
  EXPECT_TRUE(h.settle(5));
  EXPECT_EQ(h.gate->in_flight(), 2u);
}

TEST(ConcurrencyGate, RaisedLimitWakesWaiters) {
  AppFixture fx;
  Holders h{fx, ConcurrencyGate::create(1)};
  h.spawn(6);
  ASSERT_TRUE(h.settle(1));
  h.gate->set_limit(3);
  EXPECT_TRUE(h.settle(3));
  h.gate->set_limit(0);
  EXPECT_EQ(h.gate->limit(), 1u);
}

TEST(ConcurrencyGate, PauseHoldsEveryoneUntilResume) {
  AppFixture fx;
  Holders h{fx, ConcurrencyGate::create(3)};
  h.spawn(1);
  ASSERT_TRUE(h.settle(1));
  h.gate->pause();
  h.spawn(3);
  EXPECT_TRUE(h.settle(1));  // free slots, but paused
  h.finish(0);               // a release while paused wakes one, which waits again
  EXPECT_TRUE(h.settle(1));
  EXPECT_EQ(h.gate->in_flight(), 0u);
  h.gate->resume();
  EXPECT_TRUE(h.settle(4));
  EXPECT_EQ(h.gate->in_flight(), 3u);
}

TEST(ConcurrencyGate, StoredWakeUpDoesNotAdmitPastTheLimit) {
  AppFixture fx;
  auto gate = ConcurrencyGate::create(1);
  {
    auto p = fx.runtime.block_on(ConcurrencyGate::acquire(gate));
    EXPECT_EQ(gate->in_flight(), 1u);
  }  // released with nobody waiting: one wake-up is stored
  Holders h{fx, gate};
  h.spawn(2);
  EXPECT_TRUE(h.settle(1));
  EXPECT_EQ(gate->in_flight(), 1u);
}

TEST(ConcurrencyGate, PermitIsGivenBackExactlyOnce) {
  AppFixture fx;
  auto gate = ConcurrencyGate::create(2);
  auto p = fx.runtime.block_on(ConcurrencyGate::acquire(gate));
  GatePermit moved = std::move(p);
  p.release();  // moved-from: nothing to give back
  EXPECT_EQ(gate->in_flight(), 1u);
  moved.release();
  moved.release();
  EXPECT_EQ(gate->in_flight(), 0u);
}

TEST(ThroughputCalibrator, SeedThenTrustedAverage) {
  ThroughputCalibrator c(40, 0.3);
  EXPECT_EQ(c.total_tok_s(), 40);
  c.record(30, 2);
  EXPECT_EQ(c.total_tok_s(), 40);
  c.record(31, 2);
  EXPECT_EQ(c.total_tok_s(), 40);
  c.record(29, 2);
  EXPECT_EQ(c.valid_samples(), 3u);
  EXPECT_NEAR(c.total_tok_s(), 59.82, 1e-9);
  EXPECT_EQ(c.n_compute(20, 1.5), 2u);
}

TEST(ThroughputCalibrator, OutlierBandAndIgnoredSamples) {
  ThroughputCalibrator c(40, 0.5);
  c.record(60, 1);
  const std::pair<double, bool> samples[] = {{19.9, false}, {180.1, false}, {20, true}, {0, false}, {-5, false}};
  for (auto [x, taken] : samples) {
    ThroughputCalibrator d(40, 0.5);
    d.record(60, 1);
    d.record(x, 1);
    EXPECT_EQ(d.valid_samples(), taken ? 2u : 1u) << x;
  }
  ThroughputCalibrator e(40, 0.5);
  e.record(60, 1);
  e.record(180, 1);
  EXPECT_EQ(e.valid_samples(), 2u);
  e.record(10, 0);  // nothing in flight
  EXPECT_EQ(e.valid_samples(), 2u);
}

TEST(ThroughputCalibrator, ComputeAndExclusiveBase) {
  ThroughputCalibrator seeded(40, 0.3);
  EXPECT_EQ(seeded.n_compute(20, 1.5), 3u);
  EXPECT_EQ(seeded.n_compute(0, 1.5), 1u);
  EXPECT_EQ(seeded.n_compute(-1, 1.5), 1u);
  EXPECT_EQ(seeded.exclusive_base_tok_s(1.5), 40);

  ThroughputCalibrator slow(1, 0.3);
  for (int i = 0; i < 3; ++i) slow.record(10, 1);
  EXPECT_EQ(slow.n_compute(20, 1), 1u);  // not 0

  ThroughputCalibrator sixty(1, 0.3);
  for (int i = 0; i < 3; ++i) sixty.record(60, 1);
  EXPECT_EQ(sixty.exclusive_base_tok_s(1.5), 40);
  EXPECT_EQ(sixty.exclusive_base_tok_s(0), 60);

  ThroughputCalibrator huge(1e300, 0.3);
  EXPECT_EQ(huge.n_compute(1e-300, 1), 0xFFFFFFFFu);
}

TEST(ThroughputCalibrator, StaticSeedAndReset) {
  ThroughputCalibrator c(40, 0.3);
  c.set_static_tok_s(0);
  c.set_static_tok_s(-3);
  EXPECT_EQ(c.seed(), 40);
  c.set_static_tok_s(55);
  EXPECT_EQ(c.total_tok_s(), 55);
  for (int i = 0; i < 3; ++i) c.record(60, 1);
  c.reset();
  EXPECT_EQ(c.valid_samples(), 0u);
  EXPECT_EQ(c.total_tok_s(), 55);
  c.record(1000, 1);  // the first sample after a reset is taken whatever its size
  EXPECT_EQ(c.measured(), 1000);
}

}  // namespace
}  // namespace orvanta::inference
