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

std::uint64_t memory_budget_for(std::optional<std::uint64_t> total) {
  if (!total) return kMaxMemoryBudget;
  return std::min(kMaxMemoryBudget, *total / kMachineShare);
}

BudgetHold& BudgetHold::operator=(BudgetHold&& o) noexcept {
  if (this != &o) {
    release();
    budget_ = std::move(o.budget_);
    bytes_ = o.bytes_;
  }
  return *this;
}

void BudgetHold::release() {
  if (auto b = std::move(budget_)) b->give_back(bytes_);
}

MemoryBudget::MemoryBudget() : capacity_(memory_budget_for(machine_memory_bytes())) {}

BudgetHold MemoryBudget::try_reserve(const std::shared_ptr<MemoryBudget>& budget, std::uint64_t bytes) {
  std::uint64_t held = budget->held_.load();
  do {
    if (held > budget->capacity_ || bytes > budget->capacity_ - held) return BudgetHold{};
  } while (!budget->held_.compare_exchange_weak(held, held + bytes));
  return BudgetHold(budget, bytes);
}

util::Task<BudgetHold> MemoryBudget::reserve(std::shared_ptr<MemoryBudget> budget, std::uint64_t bytes) {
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
  held_.fetch_sub(bytes);
  // The waiters want different amounts: each looks again.
  wake_.notify_waiters();
}

}  // namespace orvanta::inference
