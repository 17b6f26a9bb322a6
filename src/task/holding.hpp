#pragma once
// What a task holds in memory while it runs, as the client's memory budget counts it
// (inference/memory_budget.hpp): reserved whole at the task's admission, given back at its end.
// A task's reservation is its record (held_bytes) and what its step builds from it:
//   chat:        the record + the text of its request (the messages, as they are sent);
//   perception:  twice the record + the media limit + the base64 body of a media of that size;
//   synthesis, decision: twice the record (the text or state goes into a request of its own).
// A perception's media limit also fits the budget: no more than kBudgetMediaShare of it, so that
// a single task always has room.
#include <cstdint>
#include <memory>

#include "core/shell.hpp"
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

// What `task` holds at most while it runs; `media_limit_mb` counts for a perception only.
std::uint64_t running_bytes(const TaskMessage& task, std::uint64_t media_limit_mb);

}  // namespace orvanta::task
