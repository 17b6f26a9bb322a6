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
#include "task/holding.hpp"
#include "util/text.hpp"

namespace orvanta::task::perception {

namespace {

constexpr std::uint64_t kDefaultMediaLimitMb = 30;

const std::string* find(const Options& options, std::string_view key) {
  auto it = options.find(std::string(key));
  return it == options.end() ? nullptr : &it->second;
}

std::optional<double> read_f64(std::string_view t) {
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    if (!t.empty() && t.front() == '-') return std::nullopt;
  }
  if (t.empty()) return std::nullopt;
  double v = 0;
  const char* end = t.data() + t.size();
  auto [p, ec] = std::from_chars(t.data(), end, v, std::chars_format::general);
  if (ec != std::errc() || p != end || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

std::optional<double> option_f64(const Options& options, std::string_view key) {
  const std::string* v = find(options, key);
  return v ? read_f64(*v) : std::nullopt;
}

std::optional<std::uint32_t> option_u32(const Options& options, std::string_view key) {
  const std::string* v = find(options, key);
  if (!v) return std::nullopt;
  auto n = engine::run_once::parse_number(*v, std::numeric_limits<std::uint32_t>::max());
  if (!n) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

std::optional<std::uint32_t> option_max_tokens(const Options& options) {
  const auto n = option_u32(options, option_key<PerceptionTask>("maxTokens"));
  if (!n) return std::nullopt;
  return static_cast<std::uint32_t>(bounds::clamp_tokens(*n));
}

bool is_audio_format(std::string_view format) {
  const std::string f = util::ascii_lower(format);
  return util::starts_with(f, "audio") || f == "wav" || f == "mp3" || f == "m4a" || f == "flac";
}

std::uint64_t media_limit_mb(std::int32_t perception_media_max_mb) {
  if (perception_media_max_mb <= 0) return kDefaultMediaLimitMb;
  return std::min(static_cast<std::uint64_t>(perception_media_max_mb), kMediaLimitCapMb);
}

}  // namespace orvanta::task::perception

// --- the step ---------------------------------------------------------------------------------

namespace orvanta::task::perception {

namespace {
constexpr const char* kTaskCancelled = "task cancelled";
}  // namespace

util::Task<TaskOutcome> run(core::AppHandle app, engine::MediaPerceiver& perceiver, const PerceptionTask& t,
                            std::uint64_t timeout_secs, std::optional<std::uint64_t> admitted_limit_mb) {
  if (take_cancelled(app, t.inference_id)) co_return TaskOutcome::failed(kTaskCancelled);

  // The limit is known before the download, so the read can stop as soon as it passes it.
  const std::uint64_t limit_mb = admitted_limit_mb ? *admitted_limit_mb : perception_media_limit_mb(app, t.model);
  auto download_op = download_media(t.input_media_url, limit_mb * kBytesPerMb);
  auto media = co_await std::move(download_op);
  if (!media.ok()) {
    const MediaDownloadError& e = media.error();
    if (e.kind == MediaDownloadError::Kind::TooLarge)
      co_return TaskOutcome::failed(fmt::format("感知输入超过 {}MB 上限（当前 {} 字节）", limit_mb, e.bytes));
    co_return TaskOutcome::failed(fmt::format("拉取输入媒体失败: {}", e.message));
  }

  const std::optional<std::uint32_t> duration =
      is_audio_format(t.input_format) ? wav_duration_sec(media.value()) : std::nullopt;
  static const Options kNoOptions;
  const Options& options = t.options ? *t.options : kNoOptions;
  auto option_text = [&](std::string_view key) -> std::optional<std::string> {
    auto it = options.find(std::string(key));
    if (it == options.end()) return std::nullopt;
    return it->second;
  };

  if (take_cancelled(app, t.inference_id)) co_return TaskOutcome::failed(kTaskCancelled);

  engine::PerceptionRequest rq;
  rq.temperature = option_f64(options, option_key<PerceptionTask>("temperature"));
  rq.model = t.model;
  rq.media = std::move(media).value();
  rq.format = t.input_format;
  rq.prompt = option_text(option_key<PerceptionTask>("prompt"));
  rq.system = option_text(option_key<PerceptionTask>("system"));
  rq.task_id = t.inference_id;
  rq.max_tokens = option_max_tokens(options);
  rq.timeout_secs = timeout_secs;
  auto perceive_op = perceiver.perceive(std::move(rq));
  auto text = co_await std::move(perceive_op);
  if (!text.ok()) co_return TaskOutcome::engine_failed(std::move(text).error());

  TaskOutcome out;
  out.success = true;
  out.content = std::move(text).value();
  out.duration_secs = duration;
  co_return out;
}

}  // namespace orvanta::task::perception
