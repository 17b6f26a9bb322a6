#pragma once
// The task layer's entry points for inbound frames: a "task" frame starts one execution (or is
// answered at once with a failed result), a "task_cancel" frame marks the task cancelled.
#include <string>

#include "core/shell.hpp"
#include "util/json.hpp"

namespace orvanta::task {

// Never waits; the execution runs as a task of its own. A task always gets a result.
void handle_task(const core::AppHandle& app, const json::Value& frame);
// Records the cancellation of the frame's "inferenceId" ("?" when it has none) when that task is
// queued or running here; a cancel of any other task leaves nothing behind.
void handle_cancel(const core::AppHandle& app, const json::Value& frame);

}  // namespace orvanta::task
