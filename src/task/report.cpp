// GCC 12 misreads the coroutine frames of Asio's awaitables as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "task/report.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/state.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "ws/messages.hpp"

namespace orvanta::task {

namespace {
constexpr std::string_view kLog = "task";
constexpr int kFailedCode = 50001;
// The result of a task still running when the node stopped sharing and its time was up.
constexpr std::string_view kStoppedText = "节点已停止共享，任务未完成";

using LiveTasks = std::map<std::string, core::LiveTaskCount>;

// Appends `s` as the JSON writer writes a string's contents (no ASCII escaping): the quote, the
// backslash and the control characters escaped, every other byte as it is. Valid UTF-8 only:
// the writer replaces invalid sequences.
void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(u, sizeof u);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
}
}  // namespace

TaskOutcome TaskOutcome::failed(std::string message) {
  TaskOutcome o;
  o.error = std::move(message);
  o.success = false;
  return o;
}

TaskOutcome TaskOutcome::engine_failed(engine::EngineError error) {
  TaskOutcome o = failed(std::move(error.message));
  o.engine_unhealthy = error.unhealthy;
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
  // One frame per token: written straight as text, with the keys in the order the JSON writer
  // gives them (byte order). Text that is not valid UTF-8 goes through the writer, which
  // replaces what is invalid.
  if (util::is_valid_utf8(inference_id) && util::is_valid_utf8(token)) {
    std::string out;
    out.reserve(80 + inference_id.size() + token.size());
    out.append(R"({"index":)");
    char digits[16];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, index);
    (void)ec;
    out.append(digits, end);
    out.append(R"(,"inferenceId":")");
    append_escaped(out, inference_id);
    out.append(is_last ? R"(","isLast":true)" : R"(","isLast":false)");
    if (reasoning) out.append(R"(,"reasoning":true)");
    out.append(R"(,"token":")");
    append_escaped(out, token);
    out.append(R"(","type":"token_stream"})");
    return out;
  }
  json::json j = json::json::object();
  j["type"] = "token_stream";
  j["inferenceId"] = inference_id;
  j["token"] = std::string(token);
  j["index"] = index;
  j["isLast"] = is_last;
  if (reasoning) j["reasoning"] = true;
  return json::dump(j);
}

namespace {
void log_task_result(const std::string& inference_id, const TaskOutcome& outcome, const ReportTimings& timings) {
  const std::string duration = outcome.duration_secs ? std::to_string(*outcome.duration_secs) : "none";
  log::info(kLog, "TASK_RESULT sent: inference_id={} success={} queue_ms={} total_ms={} duration_sec={}", inference_id,
            outcome.success, timings.queue_ms, timings.total_ms, duration);
}
}  // namespace

void send_task_result(const core::AppHandle& app, const std::string& inference_id, const TaskOutcome& outcome,
                      const ReportTimings& timings) {
  ws::send(app, task_result_text(inference_id, outcome, timings));
  log_task_result(inference_id, outcome, timings);
}

void send_token_stream(const core::AppHandle& app, const std::string& inference_id, std::string_view token,
                       std::uint32_t index, bool is_last, bool reasoning) {
  ws::send(app, token_stream_text(inference_id, token, index, is_last, reasoning));
}

void fail_fast(const core::AppHandle& app, const std::string& inference_id, const std::string& message) {
  send_task_result(app, inference_id, TaskOutcome::failed(message), ReportTimings{});
}

}  // namespace report

void task_live(const core::AppHandle& app, const std::string& inference_id, std::uint64_t held_bytes) {
  if (!app.state) return;
  app.state->live_tasks.with([&](LiveTasks& m) {
    core::LiveTaskCount& c = m[inference_id];
    if (c.live == 0) c.held_bytes = held_bytes;
    ++c.live;
    ++c.owed;
  });
}

namespace {
// One execution of the id ends, under the lock of the live tasks; true when it was the id's
// last. The id's cancel mark goes with the last in the same step: a task of that id taken in
// right after (a retry) never loses a mark of its own to it.
bool end_one_locked(const core::AppHandle& app, LiveTasks& m, const std::string& inference_id) {
  auto it = m.find(inference_id);
  if (it == m.end() || --it->second.live > 0) return false;
  m.erase(it);
  app.state->cancelled_tasks.with([&](std::set<std::string>& s) { s.erase(inference_id); });
  return true;
}
}  // namespace

void task_ended(const core::AppHandle& app, const std::string& inference_id) {
  if (!app.state) return;
  app.state->live_tasks.with([&](LiveTasks& m) { end_one_locked(app, m, inference_id); });
  app.state->live_task_ended.notify_waiters();
}

bool end_with_result(const core::AppHandle& app, const std::string& inference_id, const TaskOutcome& outcome,
                     const ReportTimings& timings) {
  if (!app.state) return false;
  // Written before the lock, queued under it: the link's writer and queue resume nothing inline,
  // so nothing that takes this lock runs inside it.
  std::string text = report::task_result_text(inference_id, outcome, timings);
  const bool sent = app.state->live_tasks.with([&](LiveTasks& m) {
    auto it = m.find(inference_id);
    const bool owed = it == m.end() || it->second.owed > 0;  // not taken in by the entry: nobody else answers it
    if (it != m.end() && owed) --it->second.owed;
    if (owed) ws::send(app, std::move(text));
    end_one_locked(app, m, inference_id);
    return owed;
  });
  app.state->live_task_ended.notify_waiters();
  if (sent) report::log_task_result(inference_id, outcome, timings);
  return sent;
}

std::size_t fail_owed_results(const core::AppHandle& app, const std::string& message) {
  if (!app.state) return 0;
  std::vector<std::pair<std::string, std::uint32_t>> owed;
  app.state->live_tasks.with([&](LiveTasks& m) {
    for (auto& [id, c] : m)
      if (c.owed > 0) owed.emplace_back(id, std::exchange(c.owed, 0));
  });
  std::size_t n = 0;
  for (const auto& [id, count] : owed) {
    for (std::uint32_t i = 0; i < count; ++i, ++n) report::fail_fast(app, id, message);
  }
  return n;
}

void mark_cancelled(const core::AppHandle& app, const std::string& inference_id) {
  if (!app.state) return;
  // The mark goes in before the look at the live tasks: a task that ends meanwhile either takes
  // the mark along or is seen gone here, so no mark outlives its task.
  app.state->cancelled_tasks.with([&](std::set<std::string>& s) { s.insert(inference_id); });
  const bool live = app.state->live_tasks.with([&](const LiveTasks& m) { return m.count(inference_id) > 0; });
  if (!live) {
    app.state->cancelled_tasks.with([&](std::set<std::string>& s) { s.erase(inference_id); });
    return;
  }
  app.state->task_cancel_marked.notify_waiters();
}

bool any_task_live(const core::AppHandle& app) {
  if (!app.state) return false;
  return app.state->live_tasks.with([](const LiveTasks& m) { return !m.empty(); });
}

std::optional<std::uint64_t> live_task_bytes(const core::AppHandle& app, const std::string& inference_id) {
  if (!app.state) return std::nullopt;
  return app.state->live_tasks.with([&](const LiveTasks& m) -> std::optional<std::uint64_t> {
    auto it = m.find(inference_id);
    if (it == m.end()) return std::nullopt;
    return it->second.held_bytes;
  });
}

util::Task<bool> wait_until_no_task_live(core::AppHandle app, util::Clock::steady_point deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  util::Notify& ended = app.state->live_task_ended;
  for (;;) {
    // The ticket before the look: an end that lands in between completes the wait at once.
    const auto ticket = ended.ticket();
    if (!any_task_live(app)) co_return true;
    const auto now = util::clock().now();
    if (now >= deadline) co_return false;
    auto woken = ended.notified(ticket) || util::sleep_for(deadline - now);
    co_await std::move(woken);
  }
}

util::Task<std::size_t> settle_live_tasks(core::AppHandle app, util::Clock::steady_point deadline) {
  auto wait = wait_until_no_task_live(app, deadline);
  if (co_await std::move(wait)) co_return 0;
  const std::size_t failed = fail_owed_results(app, std::string(kStoppedText));
  if (failed > 0) log::warn(kLog, "tasks without a result at the deadline failed: count={}", failed);
  co_return failed;
}

}  // namespace orvanta::task
