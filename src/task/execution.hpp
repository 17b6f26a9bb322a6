#pragma once
// One execution per platform task: admission at the instance's gate, the steps of the task's
// kind, the counters, the breaker, and exactly one "task_result".
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/shell.hpp"
#include "engine/types.hpp"
#include "task/messages.hpp"
#include "task/report.hpp"
#include "util/runtime.hpp"

namespace orvanta::task {

using Instant = std::chrono::steady_clock::time_point;

// Time-outs of the task kinds, whole seconds.
// Chat: the inference time-out + 10, or 130 when none is configured.
std::uint64_t chat_timeout_secs(const core::AppHandle& app);
// Synthesis and decision: the model's inferenceTimeoutSec + 30 when above 0, else 330.
std::uint64_t media_timeout_secs(std::int32_t inference_timeout_sec);
// Perception: the option "timeoutSec" when it reads as a positive decimal integer, else as above.
std::uint64_t perception_timeout_secs(const std::optional<RecordOptions<PerceptionTask>>& options,
                                      std::int32_t inference_timeout_sec);
// How long a task may wait at its gate, from its arrival, before it fails without running: the
// time-out the task carries itself (a perception task's "timeoutSec"), else the platform's
// inference time-out, else 120 when the platform gave none (or zero).
std::uint64_t admission_wait_secs(const core::AppHandle& app, const TaskMessage& task);

// What follows every task's step, whatever its kind: a task the platform cancelled while its
// engine ran fails with "task cancelled" and its product is dropped; else the product the step
// left is uploaded to its address ("产物上传失败: …" when that fails). The task's outcome.
util::Task<TaskOutcome> after_engine(core::AppHandle app, std::string inference_id, TaskOutcome outcome);

// The whole life of one task; spawned by the entry and awaited by nobody. `received` is the
// instant the entry took the frame in (on the process clock).
util::Task<void> execute(core::AppHandle app, engine::InstancePtr inst, TaskMessage task, Instant received);

// Spawns execute() on the application's runtime.
// The failed result's texts of a task turned away on arrival: one that needs more than the
// budget's whole capacity, and one that finds the node full with other tasks (its gate's queue, or
// no room in the budget to read its frame; without its model's name when the frame names none).
std::string beyond_budget_text(std::uint64_t need, std::uint64_t capacity);
std::string queue_full_text(std::string_view model);
void spawn_execution(const core::AppHandle& app, engine::InstancePtr inst, TaskMessage task, Instant received);

}  // namespace orvanta::task
