#pragma once
// "config.json": the local settings.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "util/json.hpp"
#include "util/result.hpp"

namespace orvanta::core {

struct AppHandle;
struct AppState;

struct EnginePackageRecord {
  std::string version;
  std::int64_t buildNo = 0;
  bool operator==(const EnginePackageRecord&) const = default;
};

// Whether "config.json" lags behind the live record, and whether a re-save is under way.
struct ConfigSaveState {
  bool unsaved = false;
  bool resaving = false;
};

struct Config {
  std::string modelsDir;
  std::string engineDir;
  std::string llamaServerPath;
  std::optional<std::string> concurrencyMode;
  std::optional<std::int64_t> engineBuildNo;
  std::optional<std::string> engineVersion;
  std::optional<std::map<std::string, EnginePackageRecord>> enginePackages;
  bool operator==(const Config&) const = default;

  // The seven keys in order, absent optional values as null.
  json::ordered_json to_json() const;
  // File form: pretty, two spaces, no final line break.
  std::string to_file_text() const;
  // Page form: compact.
  std::string to_page_text() const;
};

// Strict reading of the file form (see Reader<Config>).
Result<Config> parse_config(std::string_view text);

// enginePackages in the registration form: engine types sorted, {"buildNo", "version"} each.
json::json engine_packages_registration_form(const std::map<std::string, EnginePackageRecord>& packages);

std::filesystem::path config_file_path(const AppHandle& app);
std::filesystem::path default_models_dir(const AppHandle& app);
std::filesystem::path default_bin_dir(const AppHandle& app);

// Sorts an engine root into the current layout and tells whether anything moved. The engine
// packages own the root's layout, so start-up hands their sorter in (core does not know it).
using EngineRootSorter = std::function<bool(const AppHandle& app, const std::filesystem::path& root)>;

// Reads "config.json" and nothing more: no folder is made, nothing migrated or written. A
// missing or unreadable file reads as an empty record, and so does one util::read_private_file
// refuses (logged): another user's, a link, one group or others can write, one in a folder
// someone else can change. Empty folders read as their defaults.
// What the client runs with is the live record (`AppState::config`); this is for the file itself.
Config load_config(const AppHandle& app);
// Start-up's step: reads the file, makes the default folders for empty ones, migrates the legacy
// executable path, sorts the engine root into the current layout (through `sort_root`, when one
// is handed in) and saves when anything changed. While the data folder is refused
// (data_folder_refusal) only the defaults are filled in: nothing is made, sorted or saved.
Config settle_config(const AppHandle& app, const EngineRootSorter& sort_root = {});
// Writes the file form; true when the file was written, or when none is written by design: while
// the data folder is refused the settings last for the run. After a failed save (a full disk) the
// live record is written again, kResaveFirst later and then at doubling intervals of at most
// kResaveMax, until a write succeeds: a choice made meanwhile stays in effect and reaches the
// file once the disk has room.
bool save_config(const AppHandle& app, const Config& c);
inline constexpr std::chrono::seconds kResaveFirst{5};
inline constexpr std::chrono::seconds kResaveMax{300};
// True from a failed save until the live record has been written again.
bool config_unsaved(const AppState& state);
// The legacy executable path, then (with a sorter) the engine root; true when anything changed.
bool migrate_engine_layout(const AppHandle& app, Config& c, const EngineRootSorter& sort_root = {});

// The engine root: engineDir of the live configuration, or default_bin_dir when empty.
std::filesystem::path configured_engine_dir(const AppHandle& app);
// The models folder: modelsDir of the live configuration, or default_models_dir when empty.
std::filesystem::path configured_models_dir(const AppHandle& app);

// Page commands.
Config get_config(AppState& state);
void save_config_cmd(const AppHandle& app, AppState& state, const std::string& modelsDir, const std::string& engineDir);
Config get_default_paths(const AppHandle& app, AppState& state);

}  // namespace orvanta::core

template <>
struct orvanta::json::Reader<orvanta::core::EnginePackageRecord> {
  static Result<orvanta::core::EnginePackageRecord> read(const Value& v);
};
template <>
struct orvanta::json::Reader<orvanta::core::Config> {
  static Result<orvanta::core::Config> read(const Value& v);
};
