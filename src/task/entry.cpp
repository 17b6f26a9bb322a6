#include "task/entry.hpp"

#include <fmt/format.h>

#include "core/state.hpp"
#include "engine/registry.hpp"
#include "task/execution.hpp"
#include "task/bounds.hpp"
#include "task/messages.hpp"
#include "task/report.hpp"
#include "task/serving.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "ws/dispatch.hpp"

namespace orvanta::task {

namespace {
constexpr std::string_view kLog = "task";

// A frame that does not read. Its id, as far as it reads, decides first: a copy of a live task
// is left unanswered, as a second task of that id that reads is; otherwise the failure goes out
// under the id, or is only logged when the frame carries no string id.
void answer_unread(const core::AppHandle& app, const json::Value& frame, const std::string& error) {
  const json::Value* id = frame.last_member("inferenceId");
  if (!id || !id->is_string()) {
    std::string text = ws::compact(frame);
    log::warn(kLog, "TASK 解析失败（字段缺失/类型不符）且缺少 inferenceId，丢弃: {}", util::cut_at_boundary(text, 200));
    return;
  }
  const std::string& given = id->as_string();
  if (const auto first = live_task_bytes(app, given)) {
    log::warn(kLog,
              "task not run nor answered, a task of the same inference_id is live: inference_id={} model={} "
              "held bytes: first={} this=unread ({})",
              given, json::string_member(frame, "model", "?"), *first, util::cut_at_boundary(error, kMaxParseFailureBytes));
    return;
  }
  report::fail_fast(app, bounds::echoed_id(given), parse_failure_text(error));
}

}  // namespace

std::string parse_failure_text(std::string_view error) {
  if (error.size() <= kMaxParseFailureBytes) return fmt::format("TASK 解析失败: {}", error);
  return fmt::format("TASK 解析失败: {}…({} bytes)", util::cut_at_boundary(error, kMaxParseFailureBytes), error.size());
}

void handle_unread_task(const core::AppHandle& app, const json::Value& members, const std::string& error) {
  answer_unread(app, members, error);
}

void handle_task(const core::AppHandle& app, const json::Value& frame) {
  auto read = TaskMessage::deserialize(frame);
  if (!read.ok()) {
    answer_unread(app, frame, read.error());
    return;
  }
  TaskMessage task = std::move(read).value();
  log::info(kLog, "TASK received: inference_id={} model={} mode={}", task.inference_id(), task.model(), task.mode());
  // A task's id names its files under run/, its cancellation and its one result: a second task
  // of an id that is live here is not run, and gets no result of its own (the platform could not
  // tell it from the first's). Decided here, in the order the frames came.
  if (const auto first = live_task_bytes(app, task.inference_id())) {
    log::warn(kLog,
              "task not run nor answered, a task of the same inference_id is live: inference_id={} model={} "
              "held bytes: first={} this={}",
              task.inference_id(), task.model(), *first, task.held_bytes());
    return;
  }
  engine::InstancePtr inst = engine::registry_get(app, task.model());
  if (!inst) {
    report::fail_fast(app, task.inference_id(), fmt::format("模型 {} 未加载或已卸载", task.model()));
    return;
  }
  if (auto refused = unserved_refusal(*inst, task)) {
    log::warn(kLog, "task refused, its model's engine does not serve its kind: inference_id={} model={} mode={} engine={}",
              task.inference_id(), task.model(), task.mode(), inst->engine_type.as_str());
    report::fail_fast(app, task.inference_id(), *refused);
    return;
  }
  spawn_execution(app, std::move(inst), std::move(task), util::clock().now());
}

void handle_cancel(const core::AppHandle& app, const json::Value& frame) {
  std::string id = json::string_member(frame, "inferenceId", "?");
  log::info(kLog, "TASK_CANCEL: inference_id={}", id);
  mark_cancelled(app, id);
}

}  // namespace orvanta::task
