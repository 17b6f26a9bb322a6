// The memory budget of the admitted tasks: its size follows the machine's memory, a reservation
// takes exactly what is left and no byte more, and a waiting reservation completes when enough
// is given back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "fakes/temp_dir.hpp"
#include "inference/memory_budget.hpp"
#include "util/async.hpp"
#include "util/runtime.hpp"

namespace orvanta::inference {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kBudgetMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kBudgetGiB = std::uint64_t{1} << 30;

bool budget_eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(MemoryBudgetSize, AnEighthOfTheMachineAndNeverAboveOneGiB) {
  struct Case {
    std::optional<std::uint64_t> total;
    std::uint64_t budget;
  };
  const Case cases[] = {
      {std::nullopt, kBudgetGiB},            // memory unknown: the cap
      {64 * kBudgetGiB, kBudgetGiB},               // a large machine: the cap
      {8 * kBudgetGiB + 8, kBudgetGiB},            // one past where an eighth reaches the cap
      {8 * kBudgetGiB, kBudgetGiB},                // the eighth is the cap
      {8 * kBudgetGiB - 8, kBudgetGiB - 1},        // the eighth just below it
      {4 * kBudgetGiB, 512 * kBudgetMiB},
      {2 * kBudgetGiB, 256 * kBudgetMiB},
      {7, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(memory_budget_for(c.total), c.budget) << (c.total ? *c.total : 0);
    EXPECT_EQ(MemoryBudget::for_machine(c.total)->capacity(), c.budget);
  }
}

TEST(MemoryBudgetSize, TheMachinesMemoryIsReadFromMeminfo) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> total;
  };
  const Case cases[] = {
      {"MemTotal:       16303428 kB\nMemFree:         1202324 kB\n", std::uint64_t{16303428} * 1024},
      {"MemFree:         1202324 kB\nMemTotal: 2048 kB\n", std::uint64_t{2048} * 1024},
      {"MemTotal:       kB\n", std::nullopt},
      {"MemFree:         1202324 kB\n", std::nullopt},
      {"MemTotalX: 5 kB\n", std::nullopt},
      {"MemTotal: 18446744073709551615 kB\n", std::nullopt},  // past what bytes can count
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(meminfo_total_bytes(c.text), c.total) << c.text;
  // This machine's own, as the client reads it.
  const std::optional<std::uint64_t> here = machine_memory_bytes();
  ASSERT_TRUE(here.has_value());
  EXPECT_GT(*here, 0u);
  EXPECT_EQ(MemoryBudget().capacity(), memory_budget_for(here));
}

// In a cgroup with a memory limit the budget is an eighth of the limit, not of the host.
TEST(MemoryBudgetSize, TheCgroupsLimitIsTheMachinesMemory) {
  testing::TempDir tree;
  auto write = [&](const std::string& path, const std::string& text) {
    std::filesystem::create_directories((tree.path() / path).parent_path());
    std::ofstream(tree.path() / path) << text;
  };
  write("proc/meminfo", "MemTotal:       67108864 kB\nMemAvailable:   60000000 kB\n");  // 64 GiB
  EXPECT_EQ(machine_memory_bytes(tree.path()), 64 * kBudgetGiB);
  EXPECT_EQ(memory_budget_for(machine_memory_bytes(tree.path())), kBudgetGiB);
  write("proc/self/cgroup", "0::/client.scope\n");
  write("sys/fs/cgroup/client.scope/memory.max", std::to_string(2 * kBudgetGiB));
  write("sys/fs/cgroup/client.scope/memory.current", "0");
  EXPECT_EQ(machine_memory_bytes(tree.path()), 2 * kBudgetGiB);
  EXPECT_EQ(memory_budget_for(machine_memory_bytes(tree.path())), 256 * kBudgetMiB);
}

TEST(MemoryBudgetReserve, TakesWhatIsLeftAndNotOneByteMore) {
  auto budget = std::make_shared<MemoryBudget>(100);
  BudgetHold a = MemoryBudget::try_reserve(budget, 60);
  ASSERT_TRUE(a);
  EXPECT_FALSE(MemoryBudget::try_reserve(budget, 41));  // one past what is left
  EXPECT_EQ(budget->held(), 60u);
  BudgetHold b = MemoryBudget::try_reserve(budget, 40);  // exactly what is left
  ASSERT_TRUE(b);
  EXPECT_EQ(budget->held(), 100u);
  EXPECT_FALSE(MemoryBudget::try_reserve(budget, 1));
  EXPECT_TRUE(MemoryBudget::try_reserve(budget, 0));

  BudgetHold moved = std::move(a);
  a.release();  // a moved-from reservation gives nothing back
  EXPECT_EQ(budget->held(), 100u);
  moved.release();
  moved.release();  // once only
  EXPECT_EQ(budget->held(), 40u);
  { BudgetHold c = MemoryBudget::try_reserve(budget, 60); EXPECT_TRUE(c); }
  EXPECT_EQ(budget->held(), 40u);  // given back when it goes
  EXPECT_FALSE(MemoryBudget::try_reserve(budget, 101));
}

// A reservation grows only into the room left; what is counted as it comes is held whether it
// fits or not, and the others then find no room until it shrinks; two reservations become one
// that gives back the sum once.
TEST(MemoryBudgetReserve, GrowsIntoTheRoomLeftAndCountsWhatComesRoomOrNot) {
  auto budget = std::make_shared<MemoryBudget>(100);
  BudgetHold media = MemoryBudget::try_reserve(budget, 10);
  ASSERT_TRUE(media);
  EXPECT_TRUE(media.try_grow_to(60));
  EXPECT_FALSE(media.try_grow_to(101));  // one past the whole budget
  EXPECT_TRUE(media.try_grow_to(100));   // exactly what is left
  EXPECT_TRUE(media.try_grow_to(50));    // holds that much already
  EXPECT_EQ(media.bytes(), 100u);
  media.resize(40);
  EXPECT_EQ(budget->held(), 40u);

  BudgetHold frames = MemoryBudget::hold_now(budget, 90);  // past the budget: held all the same
  EXPECT_EQ(budget->held(), 130u);
  EXPECT_FALSE(MemoryBudget::try_reserve(budget, 0));
  EXPECT_FALSE(media.try_grow_to(41));
  frames.resize(50);
  EXPECT_TRUE(MemoryBudget::try_reserve(budget, 10));
  EXPECT_FALSE(MemoryBudget::try_reserve(budget, 11));

  BudgetHold more = MemoryBudget::try_reserve(budget, 10);
  media.absorb(std::move(more));
  EXPECT_EQ(media.bytes(), 50u);
  EXPECT_FALSE(more);
  media.release();
  frames.release();
  EXPECT_EQ(budget->held(), 0u);
  BudgetHold empty;
  EXPECT_FALSE(empty.try_grow_to(1));
  empty.resize(5);
  EXPECT_EQ(budget->held(), 0u);
}

// Waiters for more than is left wait; each give-back lets in every waiter that fits then, the
// others wait on; a reservation past the whole budget is refused at once, and a cancelled
// waiter holds nothing.
TEST(MemoryBudgetReserve, WaitersGetTheirRoomAsItIsGivenBack) {
  util::Runtime rt{2, 1};
  auto budget = std::make_shared<MemoryBudget>(100);
  BudgetHold first = MemoryBudget::try_reserve(budget, 90);
  ASSERT_TRUE(first);

  std::atomic<int> got{0};
  std::atomic<unsigned> got_mask{0};  // which waiters got their room
  util::Notify end_all;
  std::vector<util::TaskHandle> waiters;
  for (unsigned i = 0; i < 3; ++i) {
    waiters.push_back(util::spawn_task(rt.executor(), [](std::shared_ptr<MemoryBudget> b, std::uint64_t n, unsigned index,
                                                         std::atomic<int>* got, std::atomic<unsigned>* mask,
                                                         util::Notify* end) -> util::Task<void> {
      auto op = MemoryBudget::reserve(std::move(b), n);
      BudgetHold h = co_await std::move(op);
      if (h) {
        mask->fetch_or(1u << index);
        got->fetch_add(1);
      }
      auto wait = end->notified();
      co_await std::move(wait);
    }(budget, 40, i, &got, &got_mask, &end_all)));
  }
  ASSERT_TRUE(budget_eventually([&] { return budget->waiting() == 3; }));
  EXPECT_EQ(got.load(), 0);

  EXPECT_FALSE(rt.block_on(MemoryBudget::reserve(budget, 101)));  // never fits: at once

  first.release();  // 100 free: two fit, the third waits on
  ASSERT_TRUE(budget_eventually([&] { return got.load() == 2 && budget->waiting() == 1; }));
  EXPECT_EQ(budget->held(), 80u);

  // The one still waiting gives up, and holds nothing (the two that got theirs keep it).
  for (unsigned i = 0; i < 3; ++i)
    if (!(got_mask.load() & (1u << i))) waiters[i].abort();
  ASSERT_TRUE(budget_eventually([&] { return budget->waiting() == 0; }));
  EXPECT_EQ(budget->held(), 80u);
  end_all.notify_waiters();
  ASSERT_TRUE(budget_eventually([&] { return budget->held() == 0u; }));
  EXPECT_EQ(got.load(), 2);
  for (auto& w : waiters) w.abort();
  ASSERT_TRUE(budget_eventually([&] {
    for (auto& w : waiters)
      if (!w.is_finished()) return false;
    return true;
  }));
}

}  // namespace
}  // namespace orvanta::inference
