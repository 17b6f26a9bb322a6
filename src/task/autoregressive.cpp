/*
 * Turns a text-generation task into one streamed chat request and the engine's answer into a task
 * outcome. run first refuses messages that would make the engine fetch media, then moves them out
 * of the task into the request body and awaits the engine while pieces go to the caller's stream.
 * A successful chat also offers a throughput sample to the calibrator; a failed one returns the
 * engine's error and leaves none.
 */
#include "task/autoregressive.hpp"

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "task/bounds.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace orvanta::task::autoregressive {

namespace {
// Shorter generations say too little about the engine's speed.
constexpr std::string_view kLog = "task";
constexpr std::uint32_t kMinSampleTokens = 32;
constexpr double kMinSampleMs = 100.0;

// Exact and case-sensitive: "url" and "image_url" match, "curl" does not.
bool names_address(std::string_view key) { return key == "url" || util::ends_with(key, "_url"); }

bool is_inline(std::string_view url) { return util::ascii_lower(url.substr(0, 5)) == "data:"; }
}  // namespace

json::json build_request_body(const AutoregressiveTask& t) {
  json::json body = json::json::object();
  body["model"] = t.model;
  body["messages"] = t.messages;
  body["stream"] = true;
  body["max_tokens"] = bounds::clamp_tokens(t.max_tokens);
  body["temperature"] = t.temperature;
  body["timings_per_token"] = false;
  body["cache_prompt"] = t.cache_prompt;
  body["n_keep"] = bounds::clamp_tokens(t.n_keep);
  // Unset options are left out of the body rather than sent as null.
  if (t.top_p) body["top_p"] = *t.top_p;
  if (t.top_k) body["top_k"] = *t.top_k;
  if (t.repeat_penalty) body["repeat_penalty"] = *t.repeat_penalty;
  if (t.enable_thinking) body["chat_template_kwargs"] = json::json{{"enable_thinking", *t.enable_thinking}};
  return body;
}

bool carries_fetched_address(const json::json& messages) {
  if (messages.is_array()) {
    for (const auto& item : messages)
      if (carries_fetched_address(item)) return true;
    return false;
  }
  if (!messages.is_object()) return false;
  for (const auto& [key, value] : messages.get_ref<const json::json::object_t&>()) {
    // In {"image_url": {"url": ...}} the outer key matches but holds an object, so the recursion
    // below is what reaches the inner address.
    if (names_address(key) && value.is_string() && !is_inline(value.get_ref<const std::string&>())) return true;
    if (carries_fetched_address(value)) return true;
  }
  return false;
}

void record_calibration_sample(const Calibration& calibration, std::uint32_t completion_tokens, double predicted_ms) {
  if (!calibration.calibrator) return;
  // Written as a negated comparison so that a NaN duration is dropped too.
  if (completion_tokens < kMinSampleTokens || !(predicted_ms >= kMinSampleMs)) return;
  // 64 tokens in 800 ms give 80 tokens per second.
  const double tok_s = static_cast<double>(completion_tokens) / predicted_ms * 1000.0;
  // Without a gate the sample counts as one task running alone.
  calibration.calibrator->record(tok_s, calibration.gate ? calibration.gate->in_flight() : 1);
}

util::Task<TaskOutcome> run(engine::ChatExecutor& chat, AutoregressiveTask& t, std::uint64_t timeout_secs,
                            Calibration calibration, PieceStream& pieces) {
  if (carries_fetched_address(t.messages)) {
    log::warn(kLog, "chat task refused: its messages carry a media address that is not inline: inference_id={}",
              t.inference_id);
    co_return TaskOutcome::failed("对话消息含外部媒体地址，只接受 data: 内联媒体");
  }

  engine::ChatRequest rq;
  rq.task_id = t.inference_id;
  // The body takes the messages over: a running task holds its payload once, not twice.
  json::json messages = std::exchange(t.messages, json::json());
  // t.messages is null by now, so no payload is copied here; the next line puts the real messages
  // in its place.
  rq.body = build_request_body(t);
  rq.body["messages"] = std::move(messages);
  rq.timeout_secs = timeout_secs;
  rq.hold_back = pieces.hold_back();

  auto op = chat.chat(std::move(rq), pieces.on_piece());
  engine::EngineResult<engine::ChatOutcome> r = co_await std::move(op);
  if (!r.ok()) co_return TaskOutcome::engine_failed(std::move(r).error());

  const engine::ChatOutcome& c = r.value();
  record_calibration_sample(calibration, c.completion_tokens, c.predicted_ms);

  TaskOutcome out;
  out.success = true;
  out.content = c.content;
  out.reasoning_content = c.reasoning_content;
  out.prompt_ms = c.prompt_ms;
  out.predicted_ms = c.predicted_ms;
  out.prompt_tokens = c.prompt_tokens;
  out.cached_tokens = c.cached_tokens;
  out.completion_tokens = c.completion_tokens;
  co_return out;
}

}  // namespace orvanta::task::autoregressive
