#pragma once
// The platform's model catalog: its records as the platform sends them, the rows handed to the
// page, the two per-model tables the catalog fills (throughput seed, minimum VRAM) and the
// listing command.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/shell.hpp"
#include "util/json.hpp"
#include "util/own_file.hpp"
#include "util/runtime.hpp"

namespace orvanta::model {

// --- Records read from the platform -----------------------------------------------------------

struct PriceInfo {
  std::string productCode;
  std::string billingUnit;
  std::string billingUnitDisplayName;
  double inputPrice = 0;
  double outputPrice = 0;
  bool operator==(const PriceInfo&) const = default;
  json::ordered_json to_json() const;
};

struct RemoteModelFile {
  std::string role;
  std::string filename;
  std::string downloadUrl;
  std::optional<std::uint64_t> fileSizeBytes;
  bool operator==(const RemoteModelFile&) const = default;
};

struct RemoteModelFit {
  std::string verdict;
  double singleStreamTokS = 0;
  std::string reasonUser;
  std::string reasonTech;
  bool operator==(const RemoteModelFit&) const = default;
};

struct RemoteModelCatalogItem {
  std::string modelName;
  std::optional<std::string> description;
  std::string productCode;  // empty when the platform sent none
  std::string engineType;
  std::vector<RemoteModelFile> files;
  bool needsDownload = false;
  std::optional<std::uint64_t> fileSizeBytes;
  std::optional<std::uint32_t> minVramMb;
  std::optional<std::vector<PriceInfo>> prices;
  std::optional<RemoteModelFit> fit;
  bool operator==(const RemoteModelCatalogItem&) const = default;
};

// Reads the envelope's data list; any bad record fails the whole list.
Result<std::vector<RemoteModelCatalogItem>> parse_catalog(std::string_view json_text);

// The bounds of a catalog row's values. A model's name and a file's role: 1 to the byte count
// below of UTF-8 without control characters; a file's name: one core::model_file_name_error
// takes; sizes, the minimum VRAM and the throughput seed: at most the values below.
inline constexpr std::size_t kMaxModelNameBytes = 128;
inline constexpr std::size_t kMaxRoleBytes = 64;
inline constexpr std::size_t kMaxFilesPerModel = 256;
inline constexpr std::uint64_t kMaxCatalogFileBytes = std::uint64_t{1} << 40;
inline constexpr std::uint32_t kMaxMinVramMb = 1u << 20;
inline constexpr double kMaxSeedTokS = 100000;

// The first value of the row outside its bound, as a text naming it; nothing when the row is
// within every bound.
std::optional<std::string> catalog_item_error(const RemoteModelCatalogItem& item);
// The rows a read of the catalog left out for a value outside its bound: how many, and why the
// first of them was (its catalog_item_error).
struct LeftOutRows {
  std::size_t count = 0;
  std::string first_reason;
};

// The rows within their bounds, in order; each other row is left out with a log line
// "模型目录条目已忽略: {error}", and counted in `left_out` when one is given.
std::vector<RemoteModelCatalogItem> sound_catalog_items(std::vector<RemoteModelCatalogItem> items,
                                                        LeftOutRows* left_out = nullptr);

// --- Rows written to the page -----------------------------------------------------------------

struct CatalogFileInfo {
  std::string role;
  std::string filename;
  std::string downloadUrl;
  std::uint64_t sizeMb = 0;
  json::ordered_json to_json() const;
};

struct ModelFitInfo {
  std::string verdict;
  double singleStreamTokS = 0;
  std::string reasonUser;
  std::string reasonTech;
  json::ordered_json to_json() const;
};

struct CatalogModelInfo {
  std::string name;
  std::string description;
  std::string productCode;
  std::string engineType;
  std::vector<CatalogFileInfo> files;
  bool needsDownload = false;
  std::uint64_t sizeMb = 0;
  std::optional<std::uint32_t> minVramMb;
  bool localExists = false;
  bool loaded = false;
  std::vector<PriceInfo> prices;
  std::optional<ModelFitInfo> fit;
  // Why the files on disk are not used, as a load of the model would fail with it: the models
  // folder's refusal (core::folder_trust_error), or a file of the model the client refuses
  // (util::untrusted_file_error: another user's, one group or others can write, a link to
  // another user's file), which then counts as there for localExists; none when they are used.
  std::optional<std::string> refused;
  // What is wrong, beside `refused`, so that the page can say what mends it; sent as
  // "writable", "link", "owner", "folder" or "other" (refusal_kind_key), null when not refused.
  std::optional<util::RefusalKind> refusedKind;
  json::ordered_json to_json() const;
};

// The text form of a refusal's kind that the page branches on.
std::string_view refusal_kind_key(util::RefusalKind kind);

// The page's answer: the rows, and how many the catalog listed that were left out, and why
// (`{"rows": [...], "leftOut": n, "leftOutReason": text or null}`).
struct CatalogRows {
  std::vector<CatalogModelInfo> rows;
  LeftOutRows left_out;
  json::ordered_json to_json() const;
};

// Whole mebibytes: bytes >> 20.
constexpr std::uint64_t to_mib(std::uint64_t bytes) { return bytes >> 20; }

// --- Operations -------------------------------------------------------------------------------

// Model name -> the fit's singleStreamTokS (0.0 without a fit); later entries win.
std::map<std::string, double> build_catalog_seed_map(const std::vector<RemoteModelCatalogItem>& items);
// Model name -> minVramMb, for entries that carry one; later entries win.
std::map<std::string, std::uint32_t> build_min_vram_map(const std::vector<RemoteModelCatalogItem>& items);

// Fetches the catalog, keeps its sound rows (sound_catalog_items) and replaces both tables in
// the shared state; on failure (the text the page shows) neither table changes.
// The rows it left out are counted in `left_out` when one is given (it must outlive the task).
util::Task<Result<std::vector<RemoteModelCatalogItem>, std::string>> refresh_catalog_seeds(core::AppHandle app,
                                                                                        LeftOutRows* left_out = nullptr);
// Keeps the file sizes the rows declare for the downloads (refresh_catalog_seeds does): a file's
// own fileSizeBytes, or for a model of one file without it, the model's.
void remember_catalog_file_sizes(const core::AppHandle& app, const std::vector<RemoteModelCatalogItem>& items);
// The size the catalog declared for a model's file; none when it declared none.
std::optional<std::uint64_t> catalog_file_bytes(const core::AppHandle& app, const std::string& model,
                                                const std::string& filename);

// The rows of one catalog against a local file set (file name -> MiB). `engine_exe_exists`
// tells whether an engine type's executable is installed; `is_loaded` whether a model has an
// engine instance.
std::vector<CatalogModelInfo> catalog_rows(const std::vector<RemoteModelCatalogItem>& items,
                                           const std::map<std::string, std::uint64_t>& local_files,
                                           const std::function<bool(std::string_view engine_type)>& engine_exe_exists,
                                           const std::function<bool(const std::string& model)>& is_loaded);

// The executable whose presence makes a model without downloads local; nullopt for an engine
// type outside the five known ones.
std::optional<std::filesystem::path> catalog_engine_executable(const std::filesystem::path& engine_root,
                                                               std::string_view engine_type);

// The keys the reader of a catalog entry reads, in its order: a member record's own as
// "fit.verdict", a list's entries' as "files[].role" after the list's own name.
std::vector<std::string> catalog_keys();

// The page command: scan, fetch (refreshing the tables), rows.
util::Task<core::AppResult<CatalogRows>> list_model_catalog(core::AppHandle app);

// The machine id sent with the catalog request: the one held in the shared state, else the
// one the machine-id source gives (not stored).
std::string catalog_machine_id(const core::AppHandle& app);

}  // namespace orvanta::model

template <>
struct orvanta::json::Reader<orvanta::model::PriceInfo> {
  static Result<orvanta::model::PriceInfo> read(const Value& v);
};
template <>
struct orvanta::json::Reader<orvanta::model::RemoteModelFile> {
  static Result<orvanta::model::RemoteModelFile> read(const Value& v);
};
template <>
struct orvanta::json::Reader<orvanta::model::RemoteModelFit> {
  static Result<orvanta::model::RemoteModelFit> read(const Value& v);
};
template <>
struct orvanta::json::Reader<orvanta::model::RemoteModelCatalogItem> {
  static Result<orvanta::model::RemoteModelCatalogItem> read(const Value& v);
};
