#pragma once
// What the admitted tasks of this client hold in memory between them: their frames, their media
// and the request bodies built from them. One budget for the whole client, whatever the
// platform's concurrency: at most the smaller of kMaxMemoryBudget and an eighth of the machine's
// memory. A task holds a reservation from its arrival to its end: while it waits for its turn,
// its record (at most half the budget for every waiting task together, so that what waits never
// leaves what runs without room); while it runs, what it builds, and what it takes in as it comes
// (a media input as its length is known). A task that finds no room waits until enough is given
// back (or gives up: the caller's deadline), and a task that needs more than the whole budget is
// never admitted. What the client has made already and must still hand on (frames waiting to be
// written to the platform, a product waiting for its upload) is counted as it comes, room or not:
// the others then wait for it to go.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "util/async.hpp"

namespace orvanta::inference {

class MemoryBudget;

inline constexpr std::uint64_t kMaxMemoryBudget = std::uint64_t{1} << 30;

// The machine's memory in bytes as util::machine_memory counts it: MemTotal of /proc/meminfo
// (else the physical pages sysconf counts), bounded by the memory.max of the client's cgroup;
// none when nothing tells.
// `root`: the tree it is read under (a test's own).
std::optional<std::uint64_t> machine_memory_bytes(const std::filesystem::path& root = "/");
// MemTotal of a /proc/meminfo text, in bytes; none without a readable line.
std::optional<std::uint64_t> meminfo_total_bytes(std::string_view meminfo);
// The budget for a machine of `total` bytes: min(kMaxMemoryBudget, total / 8); kMaxMemoryBudget
// when the machine's memory is unknown.
std::uint64_t memory_budget_for(std::optional<std::uint64_t> total);

// One reservation. Gives its bytes back when destroyed (exactly once; moved-from and empty
// reservations hold nothing).
class BudgetHold {
 public:
  BudgetHold() = default;
  BudgetHold(std::shared_ptr<MemoryBudget> budget, std::uint64_t bytes, bool waiting = false)
      : budget_(std::move(budget)), bytes_(bytes), waiting_(waiting) {}
  BudgetHold(BudgetHold&& o) noexcept
      : budget_(std::move(o.budget_)), bytes_(std::exchange(o.bytes_, 0)), waiting_(std::exchange(o.waiting_, false)) {}
  BudgetHold& operator=(BudgetHold&& o) noexcept;
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;
  ~BudgetHold() { release(); }
  void release();
  explicit operator bool() const { return static_cast<bool>(budget_); }
  std::uint64_t bytes() const { return budget_ ? bytes_ : 0; }
  // True while it counts toward the waiting tasks' share (MemoryBudget::try_reserve_waiting).
  bool waiting() const { return budget_ && waiting_; }

  // The task it holds for waits no more: it now runs, and its bytes stay held.
  void settle();
  // Grows to `bytes` when the growth fits beside what is held right now; true then (and when it
  // holds that much already). Never waits; an empty reservation never grows.
  bool try_grow_to(std::uint64_t bytes);
  // Now holds `bytes`, whether they fit or not (what is counted as it comes); a shrink wakes the
  // waiters. An empty reservation stays empty.
  void resize(std::uint64_t bytes);
  // Takes `other`'s bytes over (the same budget's; one that waits is settled first).
  void absorb(BudgetHold&& other);

 private:
  std::shared_ptr<MemoryBudget> budget_;
  std::uint64_t bytes_ = 0;
  bool waiting_ = false;
};

class MemoryBudget {
 public:
  // The budget of this machine (memory_budget_for(machine_memory_bytes())).
  MemoryBudget();
  explicit MemoryBudget(std::uint64_t capacity) : capacity_(capacity) {}
  // The budget of a machine with `total` bytes of memory.
  static std::shared_ptr<MemoryBudget> for_machine(std::optional<std::uint64_t> total) {
    return std::make_shared<MemoryBudget>(memory_budget_for(total));
  }

  // A reservation of `bytes` when they fit beside what is held right now; an empty one
  // otherwise (never waits).
  static BudgetHold try_reserve(const std::shared_ptr<MemoryBudget>& budget, std::uint64_t bytes);
  // Completes once `bytes` fit beside what is held; at once with an empty reservation when they
  // pass the whole budget. Honours the awaiting coroutine's cancellation (a cancelled waiter
  // holds nothing).
  static util::Task<BudgetHold> reserve(std::shared_ptr<MemoryBudget> budget, std::uint64_t bytes);
  // A reservation for a task that waits for its turn: as try_reserve, and the bytes of every
  // waiting reservation together stay within half the budget.
  static BudgetHold try_reserve_waiting(const std::shared_ptr<MemoryBudget>& budget, std::uint64_t bytes);
  // A reservation of `bytes` held at once, room or not (counted as it comes; see above).
  static BudgetHold hold_now(const std::shared_ptr<MemoryBudget>& budget, std::uint64_t bytes);

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t held() const { return held_.load(); }
  // What the reservations of waiting tasks hold of it.
  std::uint64_t waiting_held() const { return waiting_held_.load(); }
  // Tasks parked waiting for room right now.
  std::size_t waiting() const { return wake_.waiting(); }

 private:
  friend class BudgetHold;
  void give_back(std::uint64_t bytes);
  void take_now(std::uint64_t bytes);
  bool take_if_room(std::uint64_t bytes);

  const std::uint64_t capacity_;
  std::atomic<std::uint64_t> held_{0};
  std::atomic<std::uint64_t> waiting_held_{0};
  util::Notify wake_;
};

}  // namespace orvanta::inference
