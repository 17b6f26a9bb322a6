#pragma once
// The admission gate of one engine instance: a task may call the engine only while it holds a
// permit. The gate admits while fewer than `limit` permits are out and it is not paused; the
// others wait (without a time-out) until a release, a raised limit or a resume wakes them.
//
// Two pauses are kept apart: the lifecycle pause (unload, restart, take-down, mode switch:
// pause/resume) and the external-load pause of the GPU load monitor (pause_external/
// resume_external). Admission needs both lifted, and lifting one never lifts the other.
// Closing is final: an instance that left the registry for good closes its gate, every waiter
// is woken and gets an empty permit, and so does every later acquire. Withdrawing does the same
// until the next resume: the node that stops sharing turns its waiting tasks away at once rather
// than holding them until its engines stop.
//
// What may wait is bounded: a task that cannot be admitted on arrival takes a place in the
// gate's queue (enter_queue) and keeps it until it is admitted. The bytes it holds while it waits
// are reserved from the client's one memory budget (inference/memory_budget.hpp), beside what
// the running tasks hold, within the waiting tasks' share of it; and the tasks waiting at one
// gate number at most the limit plus kQueueSlack. A task beyond either is turned away at once,
// so a flood of tasks cannot pile up in memory, however many models are loaded. The bytes bound
// the large tasks; the count, a backstop against a flood of small ones, leaves room for a
// platform that sends again up to the announced concurrency after each reconnection while the
// tasks of the earlier connections still run.
#include <atomic>
#include <cstdint>
#include <memory>

#include "inference/memory_budget.hpp"
#include "util/async.hpp"

namespace orvanta::inference {

class ConcurrencyGate;

// Tasks that may wait beyond the limit.
inline constexpr std::uint32_t kQueueSlack = 256;

// One admitted task. Gives its slot back when it is destroyed (exactly once; moved-from
// permits hold nothing).
class GatePermit {
 public:
  GatePermit() = default;
  explicit GatePermit(std::shared_ptr<ConcurrencyGate> gate) : gate_(std::move(gate)) {}
  GatePermit(GatePermit&& o) noexcept = default;
  GatePermit& operator=(GatePermit&& o) noexcept;
  GatePermit(const GatePermit&) = delete;
  GatePermit& operator=(const GatePermit&) = delete;
  ~GatePermit() { release(); }
  void release();
  explicit operator bool() const { return static_cast<bool>(gate_); }

 private:
  std::shared_ptr<ConcurrencyGate> gate_;
};

// A task's place in its gate's queue, from its arrival until its admission: it counts the task
// toward its gate's bound and holds the task's bytes in the memory budget. Given back exactly
// once (release or destruction); an empty place (a refused task, a moved-from place) holds
// nothing.
class QueuePlace {
 public:
  QueuePlace() = default;
  QueuePlace(std::shared_ptr<ConcurrencyGate> gate, BudgetHold hold) : gate_(std::move(gate)), hold_(std::move(hold)) {}
  QueuePlace(QueuePlace&& o) noexcept = default;
  QueuePlace& operator=(QueuePlace&& o) noexcept;
  QueuePlace(const QueuePlace&) = delete;
  QueuePlace& operator=(const QueuePlace&) = delete;
  ~QueuePlace() { release(); }
  void release();
  // Leaves the queue, admitted: the bytes the task held while it waited stay held, by the
  // reservation returned (no longer a waiting one).
  BudgetHold admit();
  // The bytes it holds in the budget.
  std::uint64_t bytes() const { return hold_.bytes(); }
  explicit operator bool() const { return static_cast<bool>(gate_); }

 private:
  std::shared_ptr<ConcurrencyGate> gate_;
  BudgetHold hold_;
};

class ConcurrencyGate {
 public:
  // limit = max(limit, 1), nothing in flight, open.
  explicit ConcurrencyGate(std::uint32_t limit);
  static std::shared_ptr<ConcurrencyGate> create(std::uint32_t limit) {
    return std::make_shared<ConcurrencyGate>(limit);
  }

  // Completes when the task is admitted, or with an empty permit (false) once the gate is
  // closed: the caller then fails its task. Honours the awaiting coroutine's cancellation (a
  // cancelled waiter holds no permit).
  static util::Task<GatePermit> acquire(std::shared_ptr<ConcurrencyGate> gate);
  // Admission without waiting: a permit when the gate is open, not paused and has a free slot
  // right now; an empty one otherwise.
  static GatePermit try_acquire(const std::shared_ptr<ConcurrencyGate>& gate);
  // A place in the queue for a task that holds `bytes` while it waits, reserved from `budget`
  // (MemoryBudget::try_reserve_waiting); an empty place when limit + kQueueSlack tasks hold
  // places already, or when the budget has no room for the bytes.
  static QueuePlace enter_queue(const std::shared_ptr<ConcurrencyGate>& gate,
                                const std::shared_ptr<MemoryBudget>& budget, std::uint64_t bytes);

  // limit := max(n, 1); a raised limit wakes every waiter, a lowered one withdraws nothing.
  void set_limit(std::uint32_t n);
  // Closes the gate for new admissions; nobody is woken.
  void pause();
  // Lifts the lifecycle pause and a withdrawal, and wakes every waiter (an external-load pause
  // stays).
  void resume();
  // The external-load pause: set while outside work keeps the GPU busy; nobody is woken.
  void pause_external();
  // Lifts the external-load pause and wakes every waiter (a lifecycle pause stays).
  void resume_external();
  // Final: wakes every waiter; they and every later acquire get an empty permit. Permits
  // already held stay valid and are given back as usual.
  void close();
  // The lifecycle pause, and until resume() every waiter and every later acquire gets an empty
  // permit at once, as on a closed gate. Permits already held stay valid.
  void withdraw();

  std::uint32_t limit() const { return limit_.load(); }
  std::uint32_t in_flight() const { return in_flight_.load(); }
  // True while either pause is set (the node then reports itself draining).
  bool paused() const { return paused_.load() || external_paused_.load(); }
  bool lifecycle_paused() const { return paused_.load(); }
  bool external_paused() const { return external_paused_.load(); }
  bool closed() const { return closed_.load(); }
  // True while an acquire gets an empty permit at once (closed or withdrawn).
  bool refusing() const { return closed_.load() || withdrawn_.load(); }
  // Tasks waiting for admission at this moment.
  std::uint32_t waiters() const { return waiters_.load(); }
  // Tasks parked on the gate's wake-up right now (a woken task no longer counts).
  std::size_t waiting() const { return wake_.waiting(); }
  // Places taken in the queue, and the bytes their tasks hold.
  std::uint32_t queued() const { return queued_.load(); }
  std::uint64_t queued_bytes() const { return queued_bytes_.load(); }

 private:
  friend class GatePermit;
  friend class QueuePlace;
  void release_one();
  void leave_queue(std::uint64_t bytes);

  util::Notify wake_;
  std::atomic<std::uint32_t> limit_;
  std::atomic<std::uint32_t> in_flight_{0};
  std::atomic<bool> paused_{false};
  std::atomic<bool> external_paused_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> withdrawn_{false};
  std::atomic<std::uint32_t> waiters_{0};
  std::atomic<std::uint32_t> queued_{0};
  std::atomic<std::uint64_t> queued_bytes_{0};
};

}  // namespace orvanta::inference
