#pragma once
// What a task gives back to the platform: one "task_result" per task and, for chat tasks, the
// "token_stream" pieces before it; and the cancellation marks that the platform sets and the
// task steps take.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/shell.hpp"
#include "core/state.hpp"
#include "engine/capabilities.hpp"
#include "inference/memory_budget.hpp"
#include "util/runtime.hpp"

namespace orvanta::task {

// The end of one task execution.
struct TaskOutcome {
  std::optional<double> prompt_ms;
  std::optional<double> predicted_ms;
  std::string content;
  std::string reasoning_content;
  std::optional<std::string> output_media_key;
  std::optional<std::string> error;
  // The failure shows the engine itself unwell: the instance's failure breaker counts it.
  bool engine_unhealthy = false;
  std::optional<std::uint32_t> duration_secs;
  std::uint32_t prompt_tokens = 0;
  std::uint32_t cached_tokens = 0;
  std::uint32_t completion_tokens = 0;
  bool success = false;
  // A product for the platform's storage (a synthesis' media): the step leaves it here, and the
  // execution uploads it once the task is known not cancelled (after_engine).
  struct Product {
    std::string url;
    engine::SynthesisOutput output;
    // What the product holds in the memory budget, given back once it is uploaded or dropped
    // (shared, so that an outcome stays copyable).
    std::shared_ptr<inference::BudgetHold> hold;
  };
  std::optional<Product> product;

  // A failure with this message and nothing else.
  static TaskOutcome failed(std::string message);
  // A failure with an engine's error: its text, and whether the engine is unhealthy.
  static TaskOutcome engine_failed(engine::EngineError error);
};

// The result of a task the platform cancelled, whatever step it was in.
inline constexpr const char* kTaskCancelled = "task cancelled";

// The timing fields sent with an outcome.
struct ReportTimings {
  std::optional<double> prompt_ms;
  std::optional<double> predicted_ms;
  std::optional<std::uint32_t> run_concurrency;  // tasks in flight at the finish, itself included
  std::uint64_t queue_ms = 0;                    // arrival to admission
  std::uint64_t total_ms = 0;                    // arrival to finish
};

namespace report {

// Milliseconds as the platform gets them: truncated toward zero; negative and NaN give 0,
// 2^64 and above the largest value.
std::uint64_t ms_to_u64(double ms);

// The compact JSON texts of the two messages (keys in byte order).
std::string task_result_text(const std::string& inference_id, const TaskOutcome& outcome,
                             const ReportTimings& timings);
std::string token_stream_text(const std::string& inference_id, std::string_view token, std::uint32_t index,
                              bool is_last, bool reasoning);

// Queues one "task_result" and logs it; never waits, never fails.
void send_task_result(const core::AppHandle& app, const std::string& inference_id, const TaskOutcome& outcome,
                      const ReportTimings& timings);
// Queues one "token_stream"; never waits, never fails, no log line.
void send_token_stream(const core::AppHandle& app, const std::string& inference_id, std::string_view token,
                       std::uint32_t index, bool is_last, bool reasoning);
// A failed result for a task that never ran: queue and total 0, no optional timings.
void fail_fast(const core::AppHandle& app, const std::string& inference_id, const std::string& message);

}  // namespace report

// The cancellation mark: true when the platform cancelled the task; the mark is removed, so a
// mark is seen by exactly one check.
using core::take_cancelled;

// Marks are kept only for tasks queued or running here. A task is live from the moment the
// entry takes it in (before the next frame is read, so a cancel that follows its task always
// finds it) until its execution queues its result (end_with_result), or, for one that never
// gets there, until the execution ends (task_ended); the last of an id to end takes that id's
// mark along. A live task owes its one result until it sends it or fail_owed_results sends one
// for it; every end wakes those waiting in wait_until_no_task_live.
// `held_bytes`: what the task's record holds (TaskMessage::held_bytes), kept for the id's first.
void task_live(const core::AppHandle& app, const std::string& inference_id, std::uint64_t held_bytes = 0);
void task_ended(const core::AppHandle& app, const std::string& inference_id);
// An execution's own result and its task's end here, in one step under the lock of the live
// tasks: the result is queued (unless fail_owed_results answered the task already) and the task
// ends as task_ended ends it. So a frame of that id the link reads once the result may have
// reached the platform (a retry) finds the id free and is a task with its own answer, and no wait
// for the live tasks sees the task gone before its result is on the link. An id never taken in
// live gets its result too. True when the result was sent.
bool end_with_result(const core::AppHandle& app, const std::string& inference_id, const TaskOutcome& outcome,
                     const ReportTimings& timings);
// Sends a failed result with `message` for every live task that still owes one, so each such
// task has its one result now; their own is then never sent. How many were sent.
std::size_t fail_owed_results(const core::AppHandle& app, const std::string& message);
// Marks the task cancelled when it is live; a cancel of any other id leaves nothing behind.
void mark_cancelled(const core::AppHandle& app, const std::string& inference_id);
// Completes once the task is marked cancelled (at once when it is), leaving the mark; a wait
// that something else ends first holds nothing.
using core::until_cancelled;
// True while some task is live here.
bool any_task_live(const core::AppHandle& app);
// While a task of this id is live here: what the first of them holds; else none.
std::optional<std::uint64_t> live_task_bytes(const core::AppHandle& app, const std::string& inference_id);
// Waits until no task is live here, so every task taken in has handed its result to the link,
// or until `deadline` passes; true when none is live. Woken by each task's end, not by looking.
util::Task<bool> wait_until_no_task_live(core::AppHandle app, util::Clock::steady_point deadline);
// Every task taken in ends with its one result on the link: waits as above, and when `deadline`
// passes first, fails each task that still owes its result ("节点已停止共享，任务未完成").
// How many were failed so.
util::Task<std::size_t> settle_live_tasks(core::AppHandle app, util::Clock::steady_point deadline);

namespace perception {
using core::take_cancelled;
}  // namespace perception
namespace synthesis {
using core::take_cancelled;
}  // namespace synthesis
namespace decision {
using core::take_cancelled;
}  // namespace decision

}  // namespace orvanta::task
