#pragma once
// The one fetch of a task's input. A step that downloads an input (a perception's media, a
// synthesis' reference image) does it through the InputFetch its execution hands it, never on
// its own: the download is held to the media limit of the task's model within the memory budget
// (perception_media_limit_mb; the transfers take only the MediaLimit made here, so no step can
// choose a bound of its own); an input read into memory holds its room in the budget as its size
// becomes known (MediaRoom), and one that finds none waits for it within the task's time-out;
// a task the platform cancels while its input comes fails "task cancelled" at once, its transfer
// stopped and its room given back, and so does one whose cancel lands as the input is in, before
// its engine is called.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/shell.hpp"
#include "engine/capabilities.hpp"
#include "task/holding.hpp"
#include "task/media_transfer.hpp"
#include "task/report.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace orvanta::task {

class InputFetch {
 public:
  // The fetch of the task `inference_id` on `model`, whose step runs under `timeout_secs`.
  InputFetch(core::AppHandle app, std::string inference_id, std::string model, std::uint64_t timeout_secs);
  InputFetch(const InputFetch&) = delete;
  InputFetch& operator=(const InputFetch&) = delete;

  // The limit every input of the task is held to, in MB.
  std::uint64_t limit_mb() const { return limit_.mb(); }

  // GET of an input read whole into memory, its room held until the fetch goes (the step's end).
  // The error is the step's failed outcome: past the limit "感知输入超过 {}MB 上限（当前 {} 字节）"
  // (or the budget's text when the budget bounds the limit), without room in time or at all the
  // budget's texts, a failed transfer "拉取输入媒体失败: …", a cancel "task cancelled".
  util::Task<Result<engine::Bytes, TaskOutcome>> media(std::string url);

  // GET of the reference image into its file of the private folder (download_init_image); the
  // error is the step's failed outcome: "拉取参考图失败: …", or "task cancelled" (the file then
  // removed).
  util::Task<Result<std::filesystem::path, TaskOutcome>> reference_image(std::string url,
                                                                         std::optional<std::string> init_media_key);

 private:
  util::Task<Result<engine::Bytes, TaskOutcome>> read_with_room(const std::string& url);
  std::optional<TaskOutcome> cancelled() const;

  core::AppHandle app_;
  std::string inference_id_;
  std::string model_;
  std::uint64_t timeout_secs_ = 0;
  MediaLimit limit_;
  MediaRoom room_;
};

}  // namespace orvanta::task
