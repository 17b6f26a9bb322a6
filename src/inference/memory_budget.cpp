/*
 * Counts bytes against a fixed capacity with atomics, and hands them out as move-only holds that
 * return them on release. held_ covers every hold, while waiting_held_ covers the part owned by
 * holds whose waiting_ flag is set, so a change to such a hold must touch both counters. Bytes
 * enter held_ either through take_if_room, which can refuse, or through take_now, which cannot.
 * They leave through give_back, which also wakes the coroutines parked in reserve.
 */
#include "inference/memory_budget.hpp"

#include <algorithm>

#include "util/machine_memory.hpp"

namespace orvanta::inference {

namespace {

constexpr std::uint64_t kMachineShare = 8;

}  // namespace

std::optional<std::uint64_t> meminfo_total_bytes(std::string_view meminfo) {
  return util::meminfo_bytes(meminfo, "MemTotal");
}

std::optional<std::uint64_t> machine_memory_bytes(const std::filesystem::path& root) {
  auto m = util::machine_memory(root);
  if (!m) return std::nullopt;
  return m->total;
}

// A 4 GiB machine gets 512 MiB; from 8 GiB up the cap of 1 GiB decides.
std::uint64_t memory_budget_for(std::optional<std::uint64_t> total) {
  if (!total) return kMaxMemoryBudget;
  return std::min(kMaxMemoryBudget, *total / kMachineShare);
}

BudgetHold& BudgetHold::operator=(BudgetHold&& o) noexcept {
  if (this != &o) {
    release();
    budget_ = std::move(o.budget_);
    bytes_ = std::exchange(o.bytes_, 0);
    waiting_ = std::exchange(o.waiting_, false);
  }
  return *this;
}

void BudgetHold::release() {
  // Must come first: settle subtracts bytes_ from the waiting share, and the next line zeroes it.
  settle();
  // Moving the pointer out empties the hold, so a second release does nothing, and the local keeps
  // the budget alive during give_back.
  if (auto b = std::move(budget_)) b->give_back(std::exchange(bytes_, 0));
}

void BudgetHold::settle() {
  if (budget_ && std::exchange(waiting_, false)) budget_->waiting_held_.fetch_sub(bytes_);
}

bool BudgetHold::try_grow_to(std::uint64_t bytes) {
  if (!budget_) return false;
  if (bytes <= bytes_) return true;
  // Only the difference is taken: growing from 100 to 150 asks for 50, and a refusal leaves the
  // hold as it was.
  if (!budget_->take_if_room(bytes - bytes_)) return false;
  if (waiting_) budget_->waiting_held_.fetch_add(bytes - bytes_);
  bytes_ = bytes;
  return true;
}

void BudgetHold::resize(std::uint64_t bytes) {
  if (!budget_ || bytes == bytes_) return;
  if (waiting_) {
    if (bytes > bytes_)
      budget_->waiting_held_.fetch_add(bytes - bytes_);
    else
      budget_->waiting_held_.fetch_sub(bytes_ - bytes);
  }
  if (bytes > bytes_)
    budget_->take_now(bytes - bytes_);
  else
    budget_->give_back(bytes_ - bytes);
  bytes_ = bytes;
}

void BudgetHold::absorb(BudgetHold&& other) {
  // Takes the other's bytes out of the waiting share while its count is still intact; they are
  // added again below if this hold waits. held_ stays put, as the bytes only change owner.
  other.settle();
  if (!other.budget_) return;
  if (!budget_) {
    *this = std::move(other);
    return;
  }
  if (waiting_) budget_->waiting_held_.fetch_add(other.bytes_);
  bytes_ += std::exchange(other.bytes_, 0);
  other.budget_.reset();
}

MemoryBudget::MemoryBudget() : capacity_(memory_budget_for(machine_memory_bytes())) {}

bool MemoryBudget::take_if_room(std::uint64_t bytes) {
  std::uint64_t held = held_.load();
  do {
    // take_now can push held_ past capacity_, so the first test keeps the unsigned subtraction
    // from wrapping: with capacity 100 and 120 held, nothing more fits.
    if (held > capacity_ || bytes > capacity_ - held) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes));
  return true;
}

void MemoryBudget::take_now(std::uint64_t bytes) { held_.fetch_add(bytes); }

BudgetHold MemoryBudget::try_reserve(const std::shared_ptr<MemoryBudget>& budget, std::uint64_t bytes) {
  if (!budget->take_if_room(bytes)) return BudgetHold{};
  return BudgetHold(budget, bytes);
}

BudgetHold MemoryBudget::try_reserve_waiting(const std::shared_ptr<MemoryBudget>& budget, std::uint64_t bytes) {
  // The share first, then the budget; a reservation refused by the budget gives its share back.
  const std::uint64_t share = budget->capacity_ / 2;
  std::uint64_t waiting = budget->waiting_held_.load();
  do {
    if (waiting > share || bytes > share - waiting) return BudgetHold{};
  } while (!budget->waiting_held_.compare_exchange_weak(waiting, waiting + bytes));
  if (!budget->take_if_room(bytes)) {
    budget->waiting_held_.fetch_sub(bytes);
    return BudgetHold{};
  }
  return BudgetHold(budget, bytes, true);
}

BudgetHold MemoryBudget::hold_now(const std::shared_ptr<MemoryBudget>& budget, std::uint64_t bytes) {
  budget->take_now(bytes);
  return BudgetHold(budget, bytes);
}

util::Task<BudgetHold> MemoryBudget::reserve(std::shared_ptr<MemoryBudget> budget, std::uint64_t bytes) {
  // Without this the loop would never end, since no give-back could make enough room.
  if (bytes > budget->capacity_) co_return BudgetHold{};
  for (;;) {
    // The ticket before the look, so a give-back that lands in between is not lost.
    auto ticket = budget->wake_.ticket();
    if (BudgetHold hold = try_reserve(budget, bytes)) co_return hold;
    auto woken = budget->wake_.notified(ticket);
    co_await std::move(woken);
  }
}

void MemoryBudget::give_back(std::uint64_t bytes) {
  // Subtracted before the wake-up, so that a woken waiter sees the room.
  held_.fetch_sub(bytes);
  // The waiters want different amounts: each looks again.
  wake_.notify_waiters();
}

}  // namespace orvanta::inference
