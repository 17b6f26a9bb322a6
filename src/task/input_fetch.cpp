// GCC 12 misreads the coroutine frames of Asio's awaitables as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "task/input_fetch.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "auth/launch_config.hpp"
#include "task/perception.hpp"

namespace orvanta::task {

namespace {

using perception::kBytesPerMb;
using perception::MediaDownloadError;

// The longest wait for memory any time-out stands for (a year): keeps the deadline in range.
constexpr std::uint64_t kLongestRoomWaitSecs = 365ull * 24 * 3600;
// A download that found no room waits for it and starts again; at most this many times.
constexpr int kRoomWaits = 2;

// Only Room lets read_with_room start the download again; the other three each end the fetch with
// a failed outcome.
enum class RoomWait { Room, Beyond, Expired, Cancelled };

// Waits for room for a media of `media_bytes` until `deadline` or the task's cancellation.
util::Task<RoomWait> wait_for_room(core::AppHandle app, MediaRoom& room, std::uint64_t media_bytes,
                                   util::Clock::steady_point deadline, std::string inference_id) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto got = room.room_for(media_bytes);
  auto expiry = util::clock().sleep_until(deadline);
  auto cancel = until_cancelled(std::move(app), std::move(inference_id));
  // The index follows the order of the operands: 0 for room, 1 for the deadline, 2 for the cancel.
  // Reordering them means changing the checks below. The first to complete cancels the others.
  auto first = co_await (std::move(got) || std::move(expiry) || std::move(cancel));
  if (first.index() == 1) co_return RoomWait::Expired;
  if (first.index() == 2) co_return RoomWait::Cancelled;
  co_return std::get<0>(first) ? RoomWait::Room : RoomWait::Beyond;
}

// Runs `op` unless the platform cancels the task first: nothing then (the transfer stopped, the
// mark taken).
template <class T>
util::Task<std::optional<T>> unless_cancelled(util::Task<T> op, core::AppHandle app, std::string inference_id) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Neither argument is moved, as take_cancelled below still needs both.
  auto cancel = until_cancelled(app, inference_id);
  auto first = co_await (std::move(op) || std::move(cancel));
  if (first.index() == 1) {
    take_cancelled(app, inference_id);
    co_return std::nullopt;
  }
  co_return std::move(std::get<0>(first));
}

// A limit below the model's own means that the memory budget set the bound, so the text names the
// budget. With an own limit of 200, a limit of 120 gives the budget's text and a limit of 200 the
// plain one.
std::string too_large_text(std::uint64_t limit_mb, std::uint64_t own_mb, std::uint64_t capacity, std::uint64_t bytes) {
  if (limit_mb < own_mb)
    return fmt::format("感知输入超过本机任务内存预算可容纳的 {}MB（预算 {} MiB，当前 {} 字节）", limit_mb,
                       capacity / kBytesPerMb, bytes);
  return fmt::format("感知输入超过 {}MB 上限（当前 {} 字节）", limit_mb, bytes);
}

}  // namespace

// The limit is capped before it is multiplied, so the byte count cannot overflow. It is computed
// from app_ and model_, since the parameters are moved from by then; both fields must stay
// declared before limit_.
InputFetch::InputFetch(core::AppHandle app, std::string inference_id, std::string model, std::uint64_t timeout_secs)
    : app_(std::move(app)),
      inference_id_(std::move(inference_id)),
      model_(std::move(model)),
      timeout_secs_(timeout_secs),
      limit_(std::min(perception_media_limit_mb(app_, model_), UINT64_MAX / kBytesPerMb) * kBytesPerMb),
      room_(memory_budget(app_)) {}

std::optional<TaskOutcome> InputFetch::cancelled() const {
  // Looks without waiting, for a cancel that lands once the transfer has already won its race in
  // unless_cancelled.
  if (take_cancelled(app_, inference_id_)) return TaskOutcome::failed(kTaskCancelled);
  return std::nullopt;
}

util::Task<Result<engine::Bytes, TaskOutcome>> InputFetch::read_with_room(const std::string& url) {
  // Set once, before the loop, so that all waits share it: with a time-out of 60 seconds, a first
  // wait of 40 leaves the second less than 20.
  const auto deadline =
      util::clock().now() + std::chrono::seconds(std::min<std::uint64_t>(timeout_secs_, kLongestRoomWaitSecs));
  for (int waits = 0;; ++waits) {
    // Each pass is a new GET from the first byte. The callback holds `this`, so the InputFetch
    // must outlive the read.
    auto download_op = perception::download_media(url, limit_, [this](std::uint64_t bytes) { return room_.try_room_for(bytes); });
    auto got = co_await std::move(download_op);
    if (got.ok()) co_return std::move(got).value();
    const MediaDownloadError& e = got.error();
    if (e.kind == MediaDownloadError::Kind::TooLarge) {
      const std::uint64_t own =
          perception::media_limit_mb(auth::cached_model_launch_params(app_, model_).perceptionMediaMaxMb);
      co_return make_err(TaskOutcome::failed(too_large_text(limit_.mb(), own, room_.budget()->capacity(), e.bytes)));
    }
    if (e.kind == MediaDownloadError::Kind::Failed)
      co_return make_err(TaskOutcome::failed(fmt::format("拉取输入媒体失败: {}", e.message)));
    // Only NoRoom is left here. With kRoomWaits at 2 there are up to three downloads, and the
    // third refusal ends the fetch without another wait.
    if (waits == kRoomWaits)
      co_return make_err(TaskOutcome::failed(
          fmt::format("本机任务内存预算已满，感知输入（{} 字节）未能取得内存，任务未执行", e.bytes)));
    auto wait_op = wait_for_room(app_, room_, e.bytes, deadline, inference_id_);
    const RoomWait waited = co_await std::move(wait_op);
    // media() races this whole coroutine against the same cancel, so either side may see it first;
    // both end in kTaskCancelled.
    if (waited == RoomWait::Cancelled) {
      take_cancelled(app_, inference_id_);
      co_return make_err(TaskOutcome::failed(kTaskCancelled));
    }
    if (waited == RoomWait::Expired)
      co_return make_err(TaskOutcome::failed(fmt::format(
          "本机任务内存预算已满，感知输入（{} 字节）等待超过 {} 秒，任务未执行", e.bytes, timeout_secs_)));
    // Waiting cannot help here. The need is rounded down and raised by one, so that 300.5 MiB
    // reads as 301 and not as less than it is.
    if (waited == RoomWait::Beyond)
      co_return make_err(TaskOutcome::failed(fmt::format("任务所需内存约 {} MiB，超过本机任务内存预算 {} MiB，任务未执行",
                                                         media_holding_bytes(e.bytes) / kBytesPerMb + 1,
                                                         room_.budget()->capacity() / kBytesPerMb)));
  }
}

util::Task<Result<engine::Bytes, TaskOutcome>> InputFetch::media(std::string url) {
  // read_with_room takes the address by reference; `url` lives in this coroutine's frame until the
  // read is over.
  auto read_op = unless_cancelled(read_with_room(url), app_, inference_id_);
  auto media = co_await std::move(read_op);
  // An empty optional means the cancel won; an error inside it is the read's own outcome and is
  // passed on unchanged.
  if (!media) co_return make_err(TaskOutcome::failed(kTaskCancelled));
  if (!media->ok()) co_return std::move(*media);
  if (auto c = cancelled()) co_return make_err(std::move(*c));
  co_return std::move(*media);
}

util::Task<Result<std::filesystem::path, TaskOutcome>> InputFetch::reference_image(
    std::string url, std::optional<std::string> init_media_key) {
  // A transfer the cancel stops removes what it wrote.
  auto download_op = unless_cancelled(
      synthesis::download_init_image(app_, std::move(url), inference_id_, std::move(init_media_key), limit_), app_,
      inference_id_);
  auto got = co_await std::move(download_op);
  if (!got) co_return make_err(TaskOutcome::failed(kTaskCancelled));
  Result<std::filesystem::path>& written = *got;
  if (!written.ok()) co_return make_err(TaskOutcome::failed(fmt::format("拉取参考图失败: {}", written.error())));
  if (auto c = cancelled()) {
    // The download has succeeded, so its own clean-up on error no longer applies, and without this
    // call the file would stay behind.
    synthesis::clean_init_image(written.value());
    co_return make_err(std::move(*c));
  }
  // From here on the file is the caller's to remove.
  co_return std::move(written).value();
}

}  // namespace orvanta::task
