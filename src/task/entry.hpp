#pragma once
// The task layer's entry points for inbound frames: a "task" frame starts one execution (or is
// answered at once with a failed result), a "task_cancel" frame marks the task cancelled.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/shell.hpp"
#include "util/json.hpp"
#include "util/json_skim.hpp"

namespace orvanta::task {

// The most of the reader's error a failed result of a frame that does not read carries.
inline constexpr std::size_t kMaxParseFailureBytes = 512;

// Never waits; the execution runs as a task of its own. A task always gets a result, but for a
// frame without a string "inferenceId", and a copy of a task that is live here: a frame whose id
// is live gets no result of its own, whether it reads or not (the platform could not tell it from
// the first's). A frame that does not read is answered under bounds::echoed_id of its id.
void handle_task(const core::AppHandle& app, const json::Value& frame);
// A task frame the link refused (its tree, or the reader's limits), as its route of refused
// frames: `members` holds the frame's top-level members of kUnreadKeys. Answered as a frame that
// does not read is, always at once: with no room in the memory budget to read it, as a task
// turned away on arrival is (beyond the budget, or the node full with other tasks); else with the
// reader's error.
void handle_unread_task(const core::AppHandle& app, const json::Skimmed& members, const json::ParseFailure& why);
inline const std::vector<std::string> kUnreadKeys{"inferenceId", "model"};
// The message of the failed result of a frame that does not read: the reader's error, cut to
// kMaxParseFailureBytes (with its whole size).
std::string parse_failure_text(std::string_view error);
// Records the cancellation of the frame's "inferenceId" ("?" when it has none) when that task is
// queued or running here; a cancel of any other task leaves nothing behind.
void handle_cancel(const core::AppHandle& app, const json::Value& frame);

}  // namespace orvanta::task
