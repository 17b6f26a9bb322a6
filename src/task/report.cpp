#include "task/report.hpp"

#include <cmath>
#include <limits>
#include <set>

#include "core/state.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "ws/messages.hpp"

namespace orvanta::task {

namespace {
constexpr std::string_view kLog = "task";
constexpr int kFailedCode = 50001;
}  // namespace

TaskOutcome TaskOutcome::failed(std::string message) {
  TaskOutcome o;
  o.error = std::move(message);
  o.success = false;
  return o;
}

namespace report {

std::uint64_t ms_to_u64(double ms) {
  if (std::isnan(ms) || ms <= 0.0) return 0;
  // 2^64 is exactly representable; every double below it converts without overflow.
  if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

std::string task_result_text(const std::string& inference_id, const TaskOutcome& o, const ReportTimings& t) {
  json::json j = json::json::object();
  j["type"] = "task_result";
  j["inferenceId"] = inference_id;
  j["success"] = o.success;
  j["content"] = o.content;
  j["promptTokens"] = o.prompt_tokens;
  j["cachedTokens"] = o.cached_tokens;
  j["completionTokens"] = o.completion_tokens;
  j["queueMs"] = t.queue_ms;
  j["totalMs"] = t.total_ms;
  if (t.prompt_ms) j["promptMs"] = ms_to_u64(*t.prompt_ms);
  if (t.predicted_ms) j["predictedMs"] = ms_to_u64(*t.predicted_ms);
  if (t.run_concurrency) j["runConcurrency"] = *t.run_concurrency;
  if (o.duration_secs) j["durationSec"] = *o.duration_secs;
  if (!o.reasoning_content.empty()) j["reasoningContent"] = o.reasoning_content;
  if (o.output_media_key) j["outputMediaKey"] = *o.output_media_key;
  if (!o.success) {
    j["errorCode"] = kFailedCode;
    j["errorMessage"] = o.error.value_or("");
  }
  return json::dump(j);
}

std::string token_stream_text(const std::string& inference_id, std::string_view token, std::uint32_t index,
                              bool is_last, bool reasoning) {
  json::json j = json::json::object();
  j["type"] = "token_stream";
  j["inferenceId"] = inference_id;
  j["token"] = std::string(token);
  j["index"] = index;
  j["isLast"] = is_last;
  if (reasoning) j["reasoning"] = true;
  return json::dump(j);
}

void send_task_result(const core::AppHandle& app, const std::string& inference_id, const TaskOutcome& outcome,
                      const ReportTimings& timings) {
  ws::send(app, task_result_text(inference_id, outcome, timings));
  const std::string duration = outcome.duration_secs ? std::to_string(*outcome.duration_secs) : "none";
  log::info(kLog, "TASK_RESULT sent: inference_id={} success={} queue_ms={} total_ms={} duration_sec={}", inference_id,
            outcome.success, timings.queue_ms, timings.total_ms, duration);
}

void send_token_stream(const core::AppHandle& app, const std::string& inference_id, std::string_view token,
                       std::uint32_t index, bool is_last, bool reasoning) {
  ws::send(app, token_stream_text(inference_id, token, index, is_last, reasoning));
}

void fail_fast(const core::AppHandle& app, const std::string& inference_id, const std::string& message) {
  send_task_result(app, inference_id, TaskOutcome::failed(message), ReportTimings{});
}

}  // namespace report

bool take_cancelled(const core::AppHandle& app, const std::string& inference_id) {
  if (!app.state) return false;
  return app.state->cancelled_tasks.with([&](std::set<std::string>& s) { return s.erase(inference_id) > 0; });
}

}  // namespace orvanta::task
