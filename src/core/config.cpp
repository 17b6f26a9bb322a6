#include "core/config.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/folder_check.hpp"
#include "core/shell.hpp"
#include "core/state.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "util/text.hpp"
#include "util/trusted_folder.hpp"

namespace orvanta::core {

namespace fs = std::filesystem;
using util::path_quoted;
using util::path_text;

namespace {
constexpr std::string_view kLog = "config";

fs::path data_dir_or_empty(const AppHandle& app) {
  auto d = app.app_data_dir();
  return d.ok() ? d.value() : fs::path();
}
fs::path local_dir_or_empty(const AppHandle& app) {
  auto d = app.app_local_data_dir();
  return d.ok() ? d.value() : fs::path();
}

void create_dirs_ignoring_errors(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
}

bool migrate(const AppHandle& app, Config& c, const EngineRootSorter& sort_root) {
  bool changed = false;
  // The legacy executable path.
  if (!c.llamaServerPath.empty()) {
    changed = true;
    const fs::path default_exe = default_bin_dir(app) / "llama-server";
    if (c.llamaServerPath != path_text(default_exe)) {
      std::string dir = path_text(fs::path(c.llamaServerPath).parent_path());
      if (!dir.empty() && dir != c.engineDir) {
        log::info(kLog, "engine_dir migrated from legacy llama_server_path: {}", dir);
        c.engineDir = dir;
      }
    }
    c.llamaServerPath.clear();
  }
  // The engine root, sorted by its owner.
  if (sort_root && sort_root(app, fs::path(c.engineDir))) changed = true;
  return changed;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

json::ordered_json Config::to_json() const {
  json::ordered_json j = json::ordered_json::object();
  j["modelsDir"] = modelsDir;
  j["engineDir"] = engineDir;
  j["llamaServerPath"] = llamaServerPath;
  j["concurrencyMode"] = concurrencyMode ? json::ordered_json(*concurrencyMode) : json::ordered_json(nullptr);
  j["engineBuildNo"] = engineBuildNo ? json::ordered_json(*engineBuildNo) : json::ordered_json(nullptr);
  j["engineVersion"] = engineVersion ? json::ordered_json(*engineVersion) : json::ordered_json(nullptr);
  if (enginePackages) {
    json::ordered_json m = json::ordered_json::object();
    for (const auto& [k, rec] : *enginePackages) {
      json::ordered_json r = json::ordered_json::object();
      r["version"] = rec.version;
      r["buildNo"] = rec.buildNo;
      m[k] = std::move(r);
    }
    j["enginePackages"] = std::move(m);
  } else {
    j["enginePackages"] = nullptr;
  }
  return j;
}

std::string Config::to_file_text() const { return json::dump_pretty(to_json()); }
std::string Config::to_page_text() const { return json::dump(to_json()); }

Result<Config> parse_config(std::string_view text) { return json::from_str<Config>(text); }

json::json engine_packages_registration_form(const std::map<std::string, EnginePackageRecord>& packages) {
  json::json j = json::json::object();
  for (const auto& [k, rec] : packages) j[k] = json::json{{"buildNo", rec.buildNo}, {"version", rec.version}};
  return j;
}

fs::path config_file_path(const AppHandle& app) { return data_dir_or_empty(app) / "config.json"; }
fs::path default_models_dir(const AppHandle& app) { return local_dir_or_empty(app) / "models"; }
fs::path default_bin_dir(const AppHandle& app) { return local_dir_or_empty(app) / "bin"; }

namespace {

// The file's record as written, or an empty record when the file is missing or unreadable, or
// when it is refused: only a file of this user's that nobody else can have put there or changed
// chooses the folders engines run from.
Config read_config_file(const AppHandle& app) {
  auto text = util::read_private_file(config_file_path(app));
  if (!text.ok()) log::warn(kLog, "设置未读取：{}，使用默认设置", text.error());
  if (!text.ok() || !text.value() || !util::is_valid_utf8(*text.value())) return {};
  auto parsed = parse_config(*text.value());
  if (!parsed.ok()) return {};
  Config c = std::move(parsed).value();
  // A folder that is not absolute would mean the folder the client happened to be started from:
  // it reads as unset, so the default takes its place.
  if (!fs::path(c.modelsDir).is_absolute()) c.modelsDir.clear();
  if (!fs::path(c.engineDir).is_absolute()) c.engineDir.clear();
  return c;
}

}  // namespace

Config load_config(const AppHandle& app) {
  Config c = read_config_file(app);
  if (c.modelsDir.empty()) c.modelsDir = path_text(default_models_dir(app));
  if (c.engineDir.empty()) c.engineDir = path_text(default_bin_dir(app));
  return c;
}

Config settle_config(const AppHandle& app, const EngineRootSorter& sort_root) {
  Config c = read_config_file(app);
  if (auto refused = data_folder_refusal(app)) {
    // Nothing is made, sorted or written in a folder someone else can change: the defaults for
    // this run alone.
    log::warn(kLog, "设置只在本次运行中有效，不写入文件：{}", refused->text);
    if (c.modelsDir.empty()) c.modelsDir = path_text(default_models_dir(app));
    if (c.engineDir.empty()) c.engineDir = path_text(default_bin_dir(app));
    return c;
  }
  bool changed = false;
  if (c.modelsDir.empty()) {
    const fs::path d = default_models_dir(app);
    create_dirs_ignoring_errors(d);
    c.modelsDir = path_text(d);
    changed = true;
  }
  if (c.engineDir.empty()) {
    const fs::path d = default_bin_dir(app);
    create_dirs_ignoring_errors(d);
    c.engineDir = path_text(d);
    (void)migrate(app, c, sort_root);
    save_config(app, c);
  } else {
    if (migrate(app, c, sort_root) || changed) save_config(app, c);
  }
  return c;
}

namespace {

bool write_config_file(const AppHandle& app, const Config& c) {
  if (data_folder_refusal(app)) return true;  // the settings last for the run (settle_config says why)
  const fs::path path = config_file_path(app);
  create_dirs_ignoring_errors(path.parent_path());
  auto st = util::atomic_write(path, c.to_file_text(), 0600);
  if (!st.ok()) {
    log::warn(kLog, "config save failed: {}", st.error());
    return false;
  }
  log::info(kLog, "config saved to {}", path_quoted(path));
  return true;
}

// Writes the live record until a write succeeds. The mark is cleared under the config lock, in
// the same hold as the write: a save of a newer live record that fails after it finds no
// re-save under way and starts its own. The page is told ("config-saved") in that hold too, so
// that it hears of the write after anything emitted about the records it holds.
util::Task<void> resave_config(AppHandle app) {
  for (auto delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kResaveFirst);;
       delay = std::min<std::chrono::steady_clock::duration>(delay * 2, kResaveMax)) {
    co_await util::sleep_for(delay);
    const bool written = app.state->config.with([&](const Config& live) {
      // Start-up fills the live record only after its first load; until then there is nothing
      // to write but that load's own copy, which failed.
      if (live.modelsDir.empty()) return false;
      if (!write_config_file(app, live)) return false;
      app.state->config_save.set(ConfigSaveState{});
      app.emit("config-saved", json::json::object());
      return true;
    });
    if (written) co_return;
  }
}

}  // namespace

bool save_config(const AppHandle& app, const Config& c) {
  if (write_config_file(app, c)) return true;
  if (!app.state || !app.runtime) return false;
  const bool start = app.state->config_save.with([](ConfigSaveState& s) {
    s.unsaved = true;
    return !std::exchange(s.resaving, true);
  });
  if (start) util::spawn_detached(app.runtime->executor(), resave_config(app), "config re-save");
  return false;
}

bool config_unsaved(const AppState& state) {
  return state.config_save.with([](const ConfigSaveState& s) { return s.unsaved; });
}

bool migrate_engine_layout(const AppHandle& app, Config& c, const EngineRootSorter& sort_root) {
  return migrate(app, c, sort_root);
}

fs::path configured_engine_dir(const AppHandle& app) {
  std::string dir = app.state->config.with([](const Config& c) { return c.engineDir; });
  if (!dir.empty()) return dir;
  return default_bin_dir(app);
}

fs::path configured_models_dir(const AppHandle& app) {
  std::string dir = app.state->config.with([](const Config& c) { return c.modelsDir; });
  if (!dir.empty()) return dir;
  return default_models_dir(app);
}

Config get_config(AppState& state) { return state.config.get(); }

void save_config_cmd(const AppHandle& app, AppState& state, const std::string& modelsDir, const std::string& engineDir) {
  state.config.with([&](Config& c) {
    if (!modelsDir.empty()) c.modelsDir = modelsDir;
    if (!engineDir.empty()) c.engineDir = engineDir;
    save_config(app, c);
  });
}

Config get_default_paths(const AppHandle& app, AppState& state) {
  Config c;
  state.config.with([&](const Config& live) {
    c.engineBuildNo = live.engineBuildNo;
    c.engineVersion = live.engineVersion;
    c.enginePackages = live.enginePackages;
  });
  c.modelsDir = path_text(default_models_dir(app));
  c.engineDir = path_text(default_bin_dir(app));
  return c;
}

}  // namespace orvanta::core

orvanta::Result<orvanta::core::EnginePackageRecord> orvanta::json::Reader<orvanta::core::EnginePackageRecord>::read(
    const Value& v) {
  core::EnginePackageRecord rec;
  RecordSpec r("struct EnginePackageRecord");
  r.required("version", rec.version);
  r.required("buildNo", rec.buildNo);
  return r.read_into(v, rec, true);
}

orvanta::Result<orvanta::core::Config> orvanta::json::Reader<orvanta::core::Config>::read(const Value& v) {
  core::Config c;
  RecordSpec r("struct Config");
  r.required("modelsDir", c.modelsDir);
  r.defaulted("engineDir", c.engineDir);
  r.defaulted("llamaServerPath", c.llamaServerPath);
  r.optional("concurrencyMode", c.concurrencyMode);
  r.optional("engineBuildNo", c.engineBuildNo);
  r.optional("engineVersion", c.engineVersion);
  r.optional("enginePackages", c.enginePackages);
  return r.read_into(v, c, true);
}
