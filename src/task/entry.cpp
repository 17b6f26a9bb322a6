#include "task/entry.hpp"

#include "core/state.hpp"
#include "engine/registry.hpp"
#include "util/log.hpp"
#include "ws/dispatch.hpp"
#include "ws/messages.hpp"

namespace orvanta::task {

namespace {

constexpr std::string_view kLog = "task";

// A failed "task_result" for a task that never ran.
void fail_fast(const core::AppHandle& app, const std::string& id, const std::string& message) {
  json::json j = json::json::object();
  j["cachedTokens"] = 0;
  j["completionTokens"] = 0;
  j["content"] = "";
  j["errorCode"] = 50001;
  j["errorMessage"] = message;
  j["inferenceId"] = id;
  j["promptTokens"] = 0;
  j["queueMs"] = 0;
  j["success"] = false;
  j["totalMs"] = 0;
  j["type"] = "task_result";
  ws::send(app, j.dump(-1, ' ', false, json::json::error_handler_t::replace));
}

}  // namespace

void handle_task(const core::AppHandle& app, const json::Value& frame) {
  const json::Value* id = ws::member(frame, "inferenceId");
  const json::Value* model = ws::member(frame, "model");
  if (!id || !id->is_string()) {
    std::string text = ws::compact(frame);
    log::warn(kLog, "TASK 解析失败（字段缺失/类型不符）且缺少 inferenceId，丢弃: {}", ws::cut_utf8(text, 200));
    return;
  }
  if (!model || !model->is_string()) {
    fail_fast(app, id->as_string(), "TASK 解析失败: missing field `model`");
    return;
  }
  if (!engine::registry_get(app, model->as_string())) {
    fail_fast(app, id->as_string(), "模型 " + model->as_string() + " 未加载或已卸载");
    return;
  }
  // Task execution is not available in this build: the task fails at once.
  fail_fast(app, id->as_string(), "TASK 解析失败: 任务执行不可用");
}

void handle_cancel(const core::AppHandle& app, const json::Value& frame) {
  std::string id = ws::string_member(frame, "inferenceId", "?");
  log::info(kLog, "TASK_CANCEL: inference_id={}", id);
  app.state->cancelled_tasks.with([&](std::set<std::string>& s) { s.insert(id); });
}

}  // namespace orvanta::task
