#pragma once
// The steps of the three task kinds beside chat. Each runs inside its task's execution after
// admission, with the time-out its kind gets, and never fails as an operation: every failure is
// a TaskOutcome::failed. The task record outlives the call (the execution owns it).
#include <cstdint>

#include "core/shell.hpp"
#include "engine/types.hpp"
#include "task/messages.hpp"
#include "task/report.hpp"
#include "util/runtime.hpp"

namespace orvanta::task {

namespace perception {
util::Task<TaskOutcome> run(core::AppHandle app, engine::InstancePtr inst, const PerceptionTask& t,
                            std::uint64_t timeout_secs);
}  // namespace perception

namespace synthesis {
util::Task<TaskOutcome> run(core::AppHandle app, engine::InstancePtr inst, const SynthesisTask& t,
                            std::uint64_t timeout_secs);
}  // namespace synthesis

namespace decision {
util::Task<TaskOutcome> run(core::AppHandle app, engine::InstancePtr inst, const DecisionTask& t,
                            std::uint64_t timeout_secs);
}  // namespace decision

}  // namespace orvanta::task
