#pragma once
// The decision step of a task: the instance's decider answers the task's questions about its
// state.
#include <cstdint>

#include "core/shell.hpp"
#include "engine/types.hpp"
#include "task/messages.hpp"
#include "task/report.hpp"
#include "util/runtime.hpp"

namespace orvanta::task::decision {

// Runs inside the task's execution after admission, with the time-out of its kind; never fails
// as an operation: every failure is a TaskOutcome::failed. `decider` and `t` outlive the call.
util::Task<TaskOutcome> run(engine::DecisionExecutor& decider, const DecisionTask& t, std::uint64_t timeout_secs);

}  // namespace orvanta::task::decision
