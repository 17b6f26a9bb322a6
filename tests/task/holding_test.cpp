// What a task holds while it runs, as the memory budget counts it: a perception's media limit
// fits the budget of the machine beside the body made of it, so a lone perception always has
// room, whatever the platform's limit; no constant of ours bounds it below the budget.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "core/state.hpp"
#include "fakes/recording_shell.hpp"
#include "inference/memory_budget.hpp"
#include "task/holding.hpp"
#include "task/messages.hpp"
#include "task/perception.hpp"
#include "util/json.hpp"

namespace orvanta::task {
namespace {

constexpr std::uint64_t kHoldingGiB = std::uint64_t{1} << 30;

TaskMessage holding_perception_task() {
  auto read = TaskMessage::deserialize(
      json::parse(R"({"type":"task","inferenceMode":"perception","inferenceId":"p1","model":"m",)"
                  R"("inputMediaUrl":"https://media.example/a.png","inputFormat":"png",)"
                  R"("options":{"prompt":"What is in the picture?"}})")
          .value());
  EXPECT_TRUE(read.ok());
  return read.ok() ? std::move(read).value() : TaskMessage{};
}

TEST(TaskHolding, APerceptionsMediaLimitFitsTheMachinesBudget) {
  struct Case {
    std::uint64_t total;
    std::int32_t platform_mb;  // the model's perceptionMediaMaxMb
    std::uint64_t limit_mb;
  };
  const Case cases[] = {
      {64 * kHoldingGiB, 256, 256},
      {64 * kHoldingGiB, 439, 438},  // a budget of 1 GiB: 3/7 of it
      {64 * kHoldingGiB, 2'000'000, 438},
      {8 * kHoldingGiB, 257, 257},
      {4 * kHoldingGiB, 256, 219},  // 512 MiB: 3/7 of it
      {2 * kHoldingGiB, 256, 109},
      {2 * kHoldingGiB, 0, 30},  // the default stays when it fits
      {kHoldingGiB, 256, 54},
  };
  const TaskMessage task = holding_perception_task();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    testing::AppFixture fx;
    auto budget = inference::MemoryBudget::for_machine(c.total);
    fx.state.memory_budget.set(budget);
    inference::ModelLaunchParams p;
    p.perceptionMediaMaxMb = c.platform_mb;
    fx.state.launch_params.with([&](std::map<std::string, inference::ModelLaunchParams>& m) { m.insert_or_assign("m", p); });

    const std::uint64_t limit = perception_media_limit_mb(fx.handle(), "m");
    EXPECT_EQ(limit, c.limit_mb);
    // The task with a media at its limit fits the whole budget; the media and the base64 body of
    // it count.
    const std::uint64_t media = media_holding_bytes(limit * perception::kBytesPerMb);
    EXPECT_LE(running_bytes(task, limit) + media, budget->capacity());
    EXPECT_GE(media, limit * perception::kBytesPerMb * 7 / 3);
  }
}

}  // namespace
}  // namespace orvanta::task
