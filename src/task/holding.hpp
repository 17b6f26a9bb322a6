#pragma once
// What a task holds in memory while it runs, as the client's memory budget counts it
// (inference/memory_budget.hpp): reserved whole at the task's admission, given back at its end.
// A task's reservation is its record (held_bytes), what its step builds from it, and the most its
// engine gives back:
//   chat:        the record + the text of its request (the messages, as they are sent);
//   perception:  twice the record; its media input is reserved as its size becomes known
//                (MediaRoom, by the task's input fetch), with the base64 body built from it;
//   synthesis, decision: twice the record (the text or state goes into a request of its own);
//   every kind:  the output bound of the row of the engine serving it (engine_output_bytes),
//                reserved by the execution itself, whatever the kind counts.
// A perception's media limit also fits the budget: no more than 3/7 of it, so that a single
// media and its body always have room.
#include <cstdint>
#include <memory>

#include "core/shell.hpp"
#include "engine/types.hpp"
#include "inference/memory_budget.hpp"
#include "task/messages.hpp"

namespace orvanta::task {

// The application's budget, made on first use for this machine's memory.
std::shared_ptr<inference::MemoryBudget> memory_budget(const core::AppHandle& app);

// The largest media a perception may take under a budget of `capacity` bytes, in whole MB: 3/7
// of it, which leaves room for the media's base64 body beside it.
std::uint64_t budget_media_limit_mb(std::uint64_t capacity);
// The media limit of a perception of `model` here, in MB: the model's own (perception::
// media_limit_mb) within budget_media_limit_mb of the application's budget.
std::uint64_t perception_media_limit_mb(const core::AppHandle& app, const std::string& model);

// What `task` holds at admission, for it to run; `media_limit_mb` is the limit it runs with (a
// perception's input is reserved as it comes, by MediaRoom).
std::uint64_t running_bytes(const TaskMessage& task, std::uint64_t media_limit_mb);

// The most an engine of `type` gives back to a task, as its row bounds it (output_max_bytes): an
// engine run once per request reads its output file whole up to it, a resident one its server's
// answer.
std::uint64_t engine_output_bytes(engine::EngineType type);

// What a perception's media input of `media_bytes` holds while the task runs: the media and the
// base64 body of the engine's request built from it.
std::uint64_t media_holding_bytes(std::uint64_t media_bytes);

// The room a perception's media input holds in the budget, for the bytes of it known so far (a
// declared length, then the bytes as they arrive): grown as they become known, given back when
// the task ends.
class MediaRoom {
 public:
  explicit MediaRoom(std::shared_ptr<inference::MemoryBudget> budget) : budget_(std::move(budget)) {}
  // Room for a media of `media_bytes` beside what is held right now: true when it fits (or when
  // that much is held already). Never waits.
  bool try_room_for(std::uint64_t media_bytes);
  // Gives back what it holds, then waits for room for a media of `media_bytes`; false, holding
  // nothing, when that is more than the whole budget. Honours the awaiting coroutine's
  // cancellation.
  util::Task<bool> room_for(std::uint64_t media_bytes);
  // The media bytes it has room for.
  std::uint64_t media_bytes() const { return media_; }
  const std::shared_ptr<inference::MemoryBudget>& budget() const { return budget_; }

 private:
  std::shared_ptr<inference::MemoryBudget> budget_;
  inference::BudgetHold hold_;
  std::uint64_t media_ = 0;
};

}  // namespace orvanta::task
