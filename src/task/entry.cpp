#include "task/entry.hpp"

#include <fmt/format.h>

#include "core/state.hpp"
#include "engine/registry.hpp"
#include "task/execution.hpp"
#include "task/holding.hpp"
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

// The head of an id long enough to echo it: the link keeps no more of a refused frame's member.
static_assert(bounds::kMaxInferenceIdBytes + 4 <= ws::kUnreadMemberBytes);

// The string id of a frame that does not read: its head (the whole id while it is within its
// bound) and its whole size.
struct UnreadId {
  std::string_view head;
  std::size_t bytes;
};

// A frame that does not read. Its id, as far as it reads, decides first: a copy of a live task
// is left unanswered, as a second task of that id that reads is; otherwise `failure` goes out
// under the id.
void answer_unread(const core::AppHandle& app, UnreadId id, std::string_view model, const std::string& error,
                   const std::string& failure) {
  if (id.bytes <= bounds::kMaxInferenceIdBytes) {
    const std::string given(id.head);
    if (const auto first = live_task_bytes(app, given)) {
      log::warn(kLog,
                "task not run nor answered, a task of the same inference_id is live: inference_id={} model={} "
                "held bytes: first={} this=unread ({})",
                given, model, *first, util::cut_at_boundary(error, kMaxParseFailureBytes));
      return;
    }
  }
  report::fail_fast(app, bounds::echoed_id(id.head, id.bytes), failure);
}

void drop_without_id(const json::Value& frame) {
  log::warn(kLog, "TASK 解析失败（字段缺失/类型不符）且缺少 inferenceId，丢弃: {}", ws::compact(frame, 200));
}

// The failed result of a task frame the link refused. With no room in the memory budget to read
// it: beyond the budget when even its whole capacity could not hold the whole read (what the read
// foresaw, not what it had asked for when it stopped, so the same frame is told the same whatever
// else the node holds), else the node is full with other tasks, as a full queue says it; refused
// for anything else, the reader's error.
std::string refusal_text(const core::AppHandle& app, std::string_view model, const json::ParseFailure& why) {
  if (why.room_needed == 0) return parse_failure_text(why.error.text);
  const std::uint64_t capacity = memory_budget(app)->capacity();
  const std::uint64_t need = std::max(why.room_needed, why.read_need);
  if (need > capacity) return beyond_budget_text(need, capacity);
  return queue_full_text(model);
}

}  // namespace

std::string parse_failure_text(std::string_view error) {
  if (error.size() <= kMaxParseFailureBytes) return fmt::format("TASK 解析失败: {}", error);
  return fmt::format("TASK 解析失败: {}…({} bytes)", util::cut_at_boundary(error, kMaxParseFailureBytes), error.size());
}

void handle_unread_task(const core::AppHandle& app, const json::Skimmed& members, const json::ParseFailure& why) {
  const json::SkimmedMember* id = members.find("inferenceId");
  if (!id || !id->is_string) {
    drop_without_id(members.as_object());
    return;
  }
  const json::SkimmedMember* model = members.find("model");
  // Named in the answer only as the frame names it; "?" in the log.
  const std::string model_name = model && model->is_string ? model->head : std::string();
  const std::string_view logged_model = model_name.empty() ? std::string_view("?") : std::string_view(model_name);
  if (why.room_needed != 0)
    log::warn(kLog,
              "task refused, no room in the memory budget to read its frame: inference_id={} model={} need={} "
              "whole read={} budget={}",
              bounds::echoed_id(id->head, id->bytes), logged_model, why.room_needed, why.read_need,
              memory_budget(app)->capacity());
  answer_unread(app, UnreadId{id->head, id->bytes}, logged_model, why.error.text, refusal_text(app, model_name, why));
}

void handle_task(const core::AppHandle& app, const json::Value& frame) {
  auto read = TaskMessage::deserialize(frame);
  if (!read.ok()) {
    const json::Value* id = frame.last_member("inferenceId");
    if (!id || !id->is_string()) {
      drop_without_id(frame);
      return;
    }
    answer_unread(app, UnreadId{id->as_string(), id->as_string().size()}, json::string_member(frame, "model", "?"),
                  read.error(), parse_failure_text(read.error()));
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
