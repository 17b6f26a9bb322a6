#pragma once
// "config.json": the local settings.
#include <cstdint>
#include <filesystem>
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

// Start-up's load also sorts the engine root into the current layout; the loads made when an
// engine instance is built leave the root alone.
enum class ConfigLoad { Startup, InstanceBuild };
Config load_config(const AppHandle& app, ConfigLoad mode = ConfigLoad::InstanceBuild);
void save_config(const AppHandle& app, const Config& c);
bool migrate_engine_layout(const AppHandle& app, Config& c);

// The engine root: engineDir of the live configuration, or default_bin_dir when empty.
std::filesystem::path configured_engine_dir(const AppHandle& app);
// Makes the "llama" subdirectory of an engine root (moving a legacy file of that name inside).
Status<std::string> ensure_llama_subdir(const std::filesystem::path& llama_dir);

// While an engine package download or installation runs, the layout migration leaves the
// engine root alone (the engine-package code holds a guard for the duration).
class EngineRootBusy {
 public:
  EngineRootBusy();
  ~EngineRootBusy();
  EngineRootBusy(const EngineRootBusy&) = delete;
  EngineRootBusy& operator=(const EngineRootBusy&) = delete;
  static bool active();
};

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
