// GCC 12 misreads the coroutine frames of Asio's awaitables as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "task/perception.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "auth/launch_config.hpp"
#include "engine/run_once.hpp"
#include "task/bounds.hpp"
#include "task/holding.hpp"
#include "util/text.hpp"

namespace orvanta::task::perception {

namespace {

constexpr std::uint64_t kDefaultMediaLimitMb = 30;
// The longest wait for memory any time-out stands for (a year): keeps the deadline in range.
constexpr std::uint64_t kLongestRoomWaitSecs = 365ull * 24 * 3600;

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
  return static_cast<std::uint64_t>(perception_media_max_mb);
}

}  // namespace orvanta::task::perception

// --- the step ---------------------------------------------------------------------------------

namespace orvanta::task::perception {

namespace {

// A download that found no room waits for it and starts again; at most this many times.
constexpr int kRoomWaits = 2;

enum class RoomWait { Room, Beyond, Expired, Cancelled };

// Waits for room for a media of `media_bytes` until `deadline` or the task's cancellation.
util::Task<RoomWait> wait_for_room(core::AppHandle app, MediaRoom& room, std::uint64_t media_bytes,
                                   util::Clock::steady_point deadline, std::string inference_id) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto got = room.room_for(media_bytes);
  auto expiry = util::clock().sleep_until(deadline);
  auto cancel = until_cancelled(std::move(app), std::move(inference_id));
  auto first = co_await (std::move(got) || std::move(expiry) || std::move(cancel));
  if (first.index() == 1) co_return RoomWait::Expired;
  if (first.index() == 2) co_return RoomWait::Cancelled;
  co_return std::get<0>(first) ? RoomWait::Room : RoomWait::Beyond;
}

std::string too_large_text(std::uint64_t limit_mb, std::uint64_t own_mb, std::uint64_t capacity, std::uint64_t bytes) {
  if (limit_mb < own_mb)
    return fmt::format("感知输入超过本机任务内存预算可容纳的 {}MB（预算 {} MiB，当前 {} 字节）", limit_mb,
                       capacity / kBytesPerMb, bytes);
  return fmt::format("感知输入超过 {}MB 上限（当前 {} 字节）", limit_mb, bytes);
}

}  // namespace

util::Task<TaskOutcome> run(core::AppHandle app, engine::MediaPerceiver& perceiver, const PerceptionTask& t,
                            std::uint64_t timeout_secs, std::optional<std::uint64_t> admitted_limit_mb) {
  if (take_cancelled(app, t.inference_id)) co_return TaskOutcome::failed(kTaskCancelled);

  // The limit is known before the download, so the read can stop as soon as it passes it.
  const std::uint64_t limit_mb = admitted_limit_mb ? *admitted_limit_mb : perception_media_limit_mb(app, t.model);
  MediaRoom room(memory_budget(app));
  const auto deadline = util::clock().now() + std::chrono::seconds(std::min<std::uint64_t>(timeout_secs, kLongestRoomWaitSecs));
  Result<engine::Bytes, MediaDownloadError> media = make_err(MediaDownloadError{});
  for (int waits = 0;; ++waits) {
    auto download_op = download_media(t.input_media_url, limit_mb * kBytesPerMb,
                                      [&room](std::uint64_t bytes) { return room.try_room_for(bytes); });
    auto got = co_await std::move(download_op);
    if (got.ok() || got.error().kind != MediaDownloadError::Kind::NoRoom || waits == kRoomWaits) {
      media = std::move(got);
      break;
    }
    auto wait_op = wait_for_room(app, room, got.error().bytes, deadline, t.inference_id);
    const RoomWait waited = co_await std::move(wait_op);
    if (waited == RoomWait::Cancelled) {
      take_cancelled(app, t.inference_id);
      co_return TaskOutcome::failed(kTaskCancelled);
    }
    if (waited == RoomWait::Expired)
      co_return TaskOutcome::failed(fmt::format("本机任务内存预算已满，感知输入（{} 字节）等待超过 {} 秒，任务未执行",
                                                got.error().bytes, timeout_secs));
    if (waited == RoomWait::Beyond)
      co_return TaskOutcome::failed(fmt::format("任务所需内存约 {} MiB，超过本机任务内存预算 {} MiB，任务未执行",
                                                media_holding_bytes(got.error().bytes) / kBytesPerMb + 1,
                                                room.budget()->capacity() / kBytesPerMb));
  }
  if (!media.ok()) {
    const MediaDownloadError& e = media.error();
    if (e.kind == MediaDownloadError::Kind::TooLarge) {
      const std::uint64_t own = media_limit_mb(auth::cached_model_launch_params(app, t.model).perceptionMediaMaxMb);
      co_return TaskOutcome::failed(too_large_text(limit_mb, own, room.budget()->capacity(), e.bytes));
    }
    if (e.kind == MediaDownloadError::Kind::NoRoom)
      co_return TaskOutcome::failed(fmt::format("本机任务内存预算已满，感知输入（{} 字节）未能取得内存，任务未执行", e.bytes));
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
