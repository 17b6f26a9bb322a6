#pragma once
// Resumable model downloads: each file goes to "X.part" beside its final name with a meta
// file recording how far it got; an interrupted, paused or failed file continues later with a
// range request. Pause and cancel act through the model's control in the shared state.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/shell.hpp"
#include "core/state.hpp"
#include "model/services.hpp"
#include "util/disk_space.hpp"
#include "util/download.hpp"
#include "util/http.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

namespace orvanta::model {

using util::kDownloadUserAgent;
// The rejections of a paused and of a cancelled download, which the page shows as no error: the
// page reads the same two texts from ui/src/native/silentFailures.json (a test holds the two
// against each other).
inline constexpr std::string_view kPausedText = "下载已暂停，可点击继续";
inline constexpr std::string_view kCancelledText = "下载已取消";
inline constexpr std::string_view kAlreadyRunningText = "该模型已有进行中的下载任务，请勿重复下载";
inline constexpr std::uint64_t kNoLengthCadence = 4ull * 1024 * 1024;

// One element of download_model's file list.
struct DownloadFileArg {
  std::string role;
  std::string filename;
  std::string downloadUrl;
};

// One file to fetch.
struct DownloadRequest {
  std::string model_name;
  std::string filename;
  std::string url;
  std::filesystem::path target_path;
  std::filesystem::path part_path;
  std::filesystem::path meta_path;
  std::optional<std::string> label;
  bool is_main = false;
  // The size the catalog declares for the file: what the file needs where no answer tells its
  // length.
  std::optional<std::uint64_t> declared_bytes;
  // What the model's files after this one still need: the disk must hold them too.
  std::uint64_t later_bytes = 0;
};

// Everything a download needs besides its request.
struct DownloadContext {
  core::AppHandle app;
  util::HttpClient* http = nullptr;  // null: the runtime's shared client
  Services services;
  // Limit of each request, from connecting to the last body byte.
  std::chrono::milliseconds request_limit = std::chrono::seconds(1800);
  // How often a waiting transfer looks at its pause/cancel flag.
  std::chrono::milliseconds control_poll = std::chrono::milliseconds(250);
  // The shortest time between two rewrites of a running download's meta (its progress; a resume
  // takes the partial file's length). Replacing the meta frees the old one's disk block, which
  // ext4 mounted with "discard" discards there and then: once a percent, that held a fast
  // download for up to a third of its time.
  std::chrono::milliseconds meta_interval = std::chrono::seconds(1);
  // The most a file whose length no answer declares may measure (1 TiB).
  std::uint64_t undeclared_cap = std::uint64_t(1) << 40;
  // The free space of the models folder's disk (util::free_bytes, or a test's stand-in), and
  // what a download leaves of it: what a model's files still need must fit above the floor
  // before the first byte, and again every util::DiskFloor::kFloorStep bytes as they come.
  util::DiskFloor::Reader free_bytes = util::free_bytes;
  std::uint64_t disk_floor = util::kDiskFloorBytes;
  // Counters (for measurements).
  std::shared_ptr<std::atomic<std::uint64_t>> meta_writes = std::make_shared<std::atomic<std::uint64_t>>(0);

  static DownloadContext for_app(core::AppHandle app);
};

// The control of a model's running transfer; refused while the model already has one.
core::AppResult<core::DownloadTaskControl> register_download(core::AppState& state, const std::string& model_name);
// Removes the model's entry when it still holds this control.
void unregister_download(core::AppState& state, const std::string& model_name, const core::DownloadTaskControl& c);

util::Task<core::AppResult<std::string>> run_download(DownloadContext ctx, DownloadRequest rq);

util::Task<core::AppResult<std::string>> download_model(DownloadContext ctx, std::string model_name,
                                                        std::vector<DownloadFileArg> files);
util::Task<core::AppResult<std::string>> resume_model_download(DownloadContext ctx, std::string model_name);
core::AppResult<Unit> pause_model_download(core::AppState& state, const std::string& model_name);
core::AppResult<Unit> cancel_model_download(const core::AppHandle& app, const std::string& model_name);

}  // namespace orvanta::model

template <>
struct orvanta::json::Reader<orvanta::model::DownloadFileArg> {
  static Result<orvanta::model::DownloadFileArg> read(const Value& v);
};
