/*
 * Admits tasks through atomic counters and flags, with one wake-up object for those that must
 * wait. A task that cannot run at once reserves a queue place, awaits acquire, and then turns the
 * place into a plain budget hold with admit. Permits and places own a reference to the gate and
 * undo their counts on release. State changes that can let a waiter proceed are stored before the
 * wake-up, and a woken task checks everything again from the start.
 */
#include "inference/gate.hpp"

#include <algorithm>

namespace orvanta::inference {

GatePermit& GatePermit::operator=(GatePermit&& o) noexcept {
  if (this != &o) {
    // The slot held so far goes back first; the self-assignment check keeps a permit from
    // releasing itself.
    release();
    gate_ = std::move(o.gate_);
  }
  return *this;
}

void GatePermit::release() {
  // Moving the pointer out makes a second release do nothing, and the local copy keeps the gate
  // alive during the call.
  if (auto g = std::move(gate_)) g->release_one();
}

QueuePlace& QueuePlace::operator=(QueuePlace&& o) noexcept {
  if (this != &o) {
    release();
    gate_ = std::move(o.gate_);
    hold_ = std::move(o.hold_);
  }
  return *this;
}

void QueuePlace::release() {
  // The byte count is read while the hold is still intact, so the gate subtracts what enter_queue
  // added.
  if (auto g = std::move(gate_)) g->leave_queue(hold_.bytes());
  hold_.release();
}

BudgetHold QueuePlace::admit() {
  // This empties gate_, so the destructor will not leave the queue a second time.
  if (auto g = std::move(gate_)) g->leave_queue(hold_.bytes());
  hold_.settle();
  return std::move(hold_);
}

ConcurrencyGate::ConcurrencyGate(std::uint32_t limit) : limit_(std::max<std::uint32_t>(limit, 1)) {}

namespace {

// Counts a task as waiting for the length of one wait (also when the wait is cancelled).
struct WaitCount {
  std::atomic<std::uint32_t>& n;
  explicit WaitCount(std::atomic<std::uint32_t>& c) : n(c) { n.fetch_add(1); }
  ~WaitCount() { n.fetch_sub(1); }
  WaitCount(const WaitCount&) = delete;
  WaitCount& operator=(const WaitCount&) = delete;
};

}  // namespace

util::Task<GatePermit> ConcurrencyGate::acquire(std::shared_ptr<ConcurrencyGate> gate) {
  for (;;) {
    // Take the ticket before looking at the state, so a wake-all that lands in between is
    // not lost.
    auto ticket = gate->wake_.ticket();
    // Tested before the pause because withdraw sets both flags; the other order would park
    // withdrawn tasks again.
    if (gate->refusing()) co_return GatePermit{};
    if (gate->paused()) {
      WaitCount counted(gate->waiters_);
      auto woken = gate->wake_.notified(ticket);
      co_await std::move(woken);
      continue;
    }
    std::uint32_t cur = gate->in_flight_.load();
    // The comparison is >= since in flight can exceed a limit that was lowered.
    if (cur >= gate->limit_.load()) {
      WaitCount counted(gate->waiters_);
      auto woken = gate->wake_.notified(ticket);
      co_await std::move(woken);
      continue;
    }
    if (gate->in_flight_.compare_exchange_strong(cur, cur + 1)) co_return GatePermit(gate);
    // Someone else moved in flight meanwhile: look again at once.
  }
}

GatePermit ConcurrencyGate::try_acquire(const std::shared_ptr<ConcurrencyGate>& gate) {
  std::uint32_t cur = gate->in_flight_.load();
  while (!gate->closed_.load() && !gate->paused() && cur < gate->limit_.load()) {
    // A failed exchange reloads cur, so the loop condition judges the fresh count.
    if (gate->in_flight_.compare_exchange_weak(cur, cur + 1)) return GatePermit(gate);
  }
  return GatePermit{};
}

QueuePlace ConcurrencyGate::enter_queue(const std::shared_ptr<ConcurrencyGate>& gate,
                                        const std::shared_ptr<MemoryBudget>& budget, std::uint64_t bytes) {
  // The count first, then the bytes; a place refused for its bytes gives its count back.
  std::uint32_t n = gate->queued_.load();
  do {
    // Summed in 64 bits so a limit near the 32-bit maximum cannot wrap; a limit of 4 allows 260
    // places.
    if (std::uint64_t{n} >= std::uint64_t{gate->limit_.load()} + kQueueSlack) return QueuePlace{};
  } while (!gate->queued_.compare_exchange_weak(n, n + 1));
  BudgetHold hold = MemoryBudget::try_reserve_waiting(budget, bytes);
  if (!hold) {
    gate->queued_.fetch_sub(1);
    return QueuePlace{};
  }
  gate->queued_bytes_.fetch_add(bytes);
  return QueuePlace(gate, std::move(hold));
}

void ConcurrencyGate::leave_queue(std::uint64_t bytes) {
  queued_bytes_.fetch_sub(bytes);
  queued_.fetch_sub(1);
}

void ConcurrencyGate::release_one() {
  in_flight_.fetch_sub(1);
  // One freed slot can admit one task, so a single waiter is woken.
  wake_.notify_one();
}

void ConcurrencyGate::set_limit(std::uint32_t n) {
  std::uint32_t next = std::max<std::uint32_t>(n, 1);
  std::uint32_t old = limit_.exchange(next);
  if (next > old) wake_.notify_waiters();
}

void ConcurrencyGate::pause() { paused_.store(true); }

void ConcurrencyGate::resume() {
  // Cleared before paused_, mirroring withdraw, so try_acquire, which does not test withdrawn_, is
  // still stopped by the pause meanwhile.
  withdrawn_.store(false);
  paused_.store(false);
  wake_.notify_waiters();
}

void ConcurrencyGate::pause_external() { external_paused_.store(true); }

void ConcurrencyGate::resume_external() {
  external_paused_.store(false);
  wake_.notify_waiters();
}

void ConcurrencyGate::close() {
  closed_.store(true);
  wake_.notify_waiters();
}

void ConcurrencyGate::withdraw() {
  // The flags are set before the wake-up, so woken waiters find the gate refusing and leave with
  // an empty permit.
  paused_.store(true);
  withdrawn_.store(true);
  wake_.notify_waiters();
}

}  // namespace orvanta::inference
