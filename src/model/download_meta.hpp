#pragma once
// The side files of model downloads ("X.download.json" beside "X.part"), the progress record
// sent as "model-download-progress", and the download state rebuilt from the side files.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/model_file_name.hpp"
#include "core/shell.hpp"
#include "core/state.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace orvanta::model {

inline constexpr std::string_view kPartSuffix = core::kModelPartSuffix;
inline constexpr std::string_view kMetaSuffix = core::kModelMetaSuffix;
inline constexpr std::string_view kPatchTmpSuffix = core::kModelPatchTmpSuffix;
inline constexpr std::string_view kProgressEvent = "model-download-progress";

struct ModelDownloadMeta {
  std::string model_name;
  std::string gguf_filename;
  std::string download_url;
  std::string target_file;
  std::string part_file;
  std::uint64_t expected_total_bytes = 0;
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  std::string status;  // "downloading", "paused", "failed"
  std::int64_t updated_at = 0;
  std::optional<std::string> message;
  bool operator==(const ModelDownloadMeta&) const = default;

  json::ordered_json to_json() const;
};

// The bounds of a meta's values: a model name of 1 to 128 bytes of UTF-8 without control
// characters, a status the download writes, sizes of at most 1 TiB; the file name and the address
// a resume takes: a model file's plain name (core::model_file_name_error) and at most
// kMaxMetaUrlBytes of UTF-8 without control characters (the address is judged again when the
// download starts).
inline constexpr std::uint64_t kMaxMetaBytes = std::uint64_t{1} << 40;
inline constexpr std::size_t kMaxMetaUrlBytes = 64 * 1024;
inline constexpr std::string_view kMetaStatuses[] = {"downloading", "paused", "failed"};

// Parses a meta file's text; nullopt for anything that is not a valid meta, one with a value
// outside its bound included.
std::optional<ModelDownloadMeta> parse_meta(std::string_view text);
// The keys the meta's reader reads, in its order.
std::vector<std::string> download_meta_keys();

struct ModelDownloadProgress {
  std::string modelName;
  std::string stage;
  std::optional<std::uint8_t> percent;
  std::uint64_t downloadedBytes = 0;
  std::uint64_t totalBytes = 0;
  std::optional<std::string> message;
  bool canResume = false;
  std::int64_t updatedAt = 0;
  bool operator==(const ModelDownloadProgress&) const = default;

  json::ordered_json to_json() const;
};

struct ProgressList {
  std::vector<ModelDownloadProgress> items;
  json::ordered_json to_json() const;
};

// Whole percent of done in total (total > 0), saturating at 100.
std::uint8_t percent_of(std::uint64_t done, std::uint64_t total);

// Seconds since the Unix epoch (0 before it).
std::int64_t now_secs();

// The models directory joined with a file name from outside: only the plain name of a model
// file or of a model's companion file (core::model_file_path).
using core::model_file_path;

// "X.part" and "X.download.json" beside the file X ("model.gguf" standing in for a name that
// is missing or not UTF-8).
std::filesystem::path part_path_for_file(const std::filesystem::path& target);
std::filesystem::path meta_path_for_file(const std::filesystem::path& target);

std::optional<ModelDownloadMeta> read_meta(const std::filesystem::path& path);
// Replaces the file atomically; "写入下载元信息失败: {}" on failure.
core::AppResult<Unit> write_meta(const std::filesystem::path& path, const ModelDownloadMeta& meta);
void remove_meta(const std::filesystem::path& path);

ModelDownloadProgress make_progress(std::string model_name, std::string stage, std::optional<std::uint8_t> percent,
                                    std::uint64_t downloaded, std::uint64_t total, std::optional<std::string> message,
                                    bool can_resume);
void emit_progress(const core::AppHandle& app, const ModelDownloadProgress& p);

// The per-model view of the meta files in the models directory.
core::AppResult<ProgressList> get_model_download_state(core::AppState& state, const std::optional<std::string>& model_name);

// The meta files of the models directory that read, in listing order, with their paths.
struct MetaEntry {
  std::filesystem::path path;
  ModelDownloadMeta meta;
};
Result<std::vector<MetaEntry>, std::string> list_metas(const std::filesystem::path& models_dir);

}  // namespace orvanta::model

template <>
struct orvanta::json::Reader<orvanta::model::ModelDownloadMeta> {
  static Result<orvanta::model::ModelDownloadMeta> read(const Value& v);
};
