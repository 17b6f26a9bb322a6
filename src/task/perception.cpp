// GCC 12 misreads the coroutine frames of Asio's awaitables as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "task/perception.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "auth/launch_config.hpp"
#include "engine/run_once.hpp"
#include "task/bounds.hpp"
#include "task/input_fetch.hpp"
#include "util/text.hpp"

namespace orvanta::task::perception {

namespace {

constexpr std::uint64_t kDefaultMediaLimitMb = 30;

}  // namespace

// std::from_chars takes a leading minus but no plus, so one plus is stripped by hand. The minus
// check after it keeps "+-5" from being read as -5.
std::optional<double> read_f64(std::string_view t) {
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    if (!t.empty() && t.front() == '-') return std::nullopt;
  }
  // Catches a lone "+" as well as empty text.
  if (t.empty()) return std::nullopt;
  double v = 0;
  const char* end = t.data() + t.size();
  auto [p, ec] = std::from_chars(t.data(), end, v, std::chars_format::general);
  // from_chars stops at the first character it can't use, so "0.7x" parses as 0.7 with p short of
  // end and is refused here. "inf" and "nan" do parse, and isfinite turns them away; "1e999" fails
  // through ec.
  if (ec != std::errc() || p != end || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<std::uint32_t> read_u32(std::string_view text) {
  auto n = engine::run_once::parse_number(text, std::numeric_limits<std::uint32_t>::max());
  if (!n) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

std::optional<std::uint32_t> option_max_tokens(const Options& options) {
  const auto n = option_u32<PerceptionTask>(options, "maxTokens");
  if (!n) return std::nullopt;
  // A number above the bound is lowered to it, whereas unreadable text gave none above.
  return static_cast<std::uint32_t>(bounds::clamp_tokens(*n));
}

// The prefix test accepts "Audio/ogg", but a bare "ogg" is not audio here.
bool is_audio_format(std::string_view format) {
  const std::string f = util::ascii_lower(format);
  return util::starts_with(f, "audio") || f == "wav" || f == "mp3" || f == "m4a" || f == "flac";
}

std::uint64_t media_limit_mb(std::int32_t perception_media_max_mb) {
  // Tested before the cast: -1 converted to unsigned would become an enormous limit.
  if (perception_media_max_mb <= 0) return kDefaultMediaLimitMb;
  return static_cast<std::uint64_t>(perception_media_max_mb);
}

}  // namespace orvanta::task::perception

// --- the step ---------------------------------------------------------------------------------

namespace orvanta::task::perception {

util::Task<TaskOutcome> run(engine::MediaPerceiver& perceiver, const PerceptionTask& t, std::uint64_t timeout_secs,
                            InputFetch& input) {
  auto fetch_op = input.media(t.input_media_url);
  auto media = co_await std::move(fetch_op);
  if (!media.ok()) co_return std::move(media).error();

  // Must be read before the buffer is moved into the request below.
  const std::optional<std::uint32_t> duration =
      is_audio_format(t.input_format) ? wav_duration_sec(media.value()) : std::nullopt;
  static const Options kNoOptions;
  // Both branches are const lvalues, so the reference binds without copying the map; a temporary
  // in place of kNoOptions would force a copy.
  const Options& options = t.options ? *t.options : kNoOptions;

  engine::PerceptionRequest rq;
  // Text that is no finite number leaves the temperature unset instead of failing the task.
  rq.temperature = option_f64<PerceptionTask>(options, "temperature");
  rq.model = t.model;
  rq.media = std::move(media).value();
  rq.format = t.input_format;
  rq.prompt = options.text("prompt");
  rq.system = options.text("system");
  rq.task_id = t.inference_id;
  rq.max_tokens = option_max_tokens(options);
  rq.timeout_secs = timeout_secs;
  auto perceive_op = perceiver.perceive(std::move(rq));
  auto text = co_await std::move(perceive_op);
  // engine_failed also carries the engine's unhealthy flag into the outcome, which a plain failed
  // would lose.
  if (!text.ok()) co_return TaskOutcome::engine_failed(std::move(text).error());

  TaskOutcome out;
  out.success = true;
  out.content = std::move(text).value();
  out.duration_secs = duration;
  co_return out;
}

}  // namespace orvanta::task::perception
