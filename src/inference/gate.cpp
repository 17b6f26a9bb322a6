#include "inference/gate.hpp"

#include <algorithm>

namespace orvanta::inference {

GatePermit& GatePermit::operator=(GatePermit&& o) noexcept {
  if (this != &o) {
    release();
    gate_ = std::move(o.gate_);
  }
  return *this;
}

void GatePermit::release() {
  if (auto g = std::move(gate_)) g->release_one();
}

ConcurrencyGate::ConcurrencyGate(std::uint32_t limit) : limit_(std::max<std::uint32_t>(limit, 1)) {}

util::Task<GatePermit> ConcurrencyGate::acquire(std::shared_ptr<ConcurrencyGate> gate) {
  for (;;) {
    // Take the ticket before looking at the state, so a wake-all that lands in between is
    // not lost.
    auto ticket = gate->wake_.ticket();
    if (gate->paused_.load()) {
      co_await gate->wake_.notified(ticket);
      continue;
    }
    std::uint32_t cur = gate->in_flight_.load();
    if (cur >= gate->limit_.load()) {
      co_await gate->wake_.notified(ticket);
      continue;
    }
    if (gate->in_flight_.compare_exchange_strong(cur, cur + 1)) co_return GatePermit(gate);
    // Someone else moved in flight meanwhile: look again at once.
  }
}

void ConcurrencyGate::release_one() {
  in_flight_.fetch_sub(1);
  wake_.notify_one();
}

void ConcurrencyGate::set_limit(std::uint32_t n) {
  std::uint32_t next = std::max<std::uint32_t>(n, 1);
  std::uint32_t old = limit_.exchange(next);
  if (next > old) wake_.notify_waiters();
}

void ConcurrencyGate::pause() { paused_.store(true); }

void ConcurrencyGate::resume() {
  paused_.store(false);
  wake_.notify_waiters();
}

}  // namespace orvanta::inference
