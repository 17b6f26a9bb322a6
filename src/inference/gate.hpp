#pragma once
// The admission gate of one engine instance: a task may call the engine only while it holds a
// permit. The gate admits while fewer than `limit` permits are out and it is not paused; the
// others wait (without a time-out) until a release, a raised limit or a resume wakes them.
#include <atomic>
#include <cstdint>
#include <memory>

#include "util/async.hpp"

namespace orvanta::inference {

class ConcurrencyGate;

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

class ConcurrencyGate {
 public:
  // limit = max(limit, 1), nothing in flight, open.
  explicit ConcurrencyGate(std::uint32_t limit);
  static std::shared_ptr<ConcurrencyGate> create(std::uint32_t limit) {
    return std::make_shared<ConcurrencyGate>(limit);
  }

  // Completes when the task is admitted; never fails. Honours the awaiting coroutine's
  // cancellation (a cancelled waiter holds no permit).
  static util::Task<GatePermit> acquire(std::shared_ptr<ConcurrencyGate> gate);

  // limit := max(n, 1); a raised limit wakes every waiter, a lowered one withdraws nothing.
  void set_limit(std::uint32_t n);
  // Closes the gate for new admissions; nobody is woken.
  void pause();
  // Opens the gate and wakes every waiter.
  void resume();

  std::uint32_t limit() const { return limit_.load(); }
  std::uint32_t in_flight() const { return in_flight_.load(); }
  bool paused() const { return paused_.load(); }
  // Tasks parked in acquire() right now, waiting for a wake-up.
  std::size_t waiting() const { return wake_.waiting(); }

 private:
  friend class GatePermit;
  void release_one();

  util::Notify wake_;
  std::atomic<std::uint32_t> limit_;
  std::atomic<std::uint32_t> in_flight_{0};
  std::atomic<bool> paused_{false};
};

}  // namespace orvanta::inference
