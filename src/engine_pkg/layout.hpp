#pragma once
// The engine root and what lives in it: one runtime subdirectory per engine type, the
// temporary extraction directories, partial package downloads, and the per-engine version
// records kept in "config.json". Other subsystems resolve engine executables through
// configured_engine_dir and engine_exe_path.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "core/shell.hpp"
#include "engine/types.hpp"
#include "util/result.hpp"

namespace orvanta::engine_pkg {

namespace fs = std::filesystem;
using engine::EngineType;

struct EnginePackagePolicy;

// Transient name of a legacy file "llama" while ensure_llama_subdir moves it inside.
inline constexpr std::string_view kLlamaStashName = ".llama_legacy_stash";

// The engine root: the configuration's engineDir, or default_bin_dir when that is empty.
// Never fails, never creates the directory.
using core::configured_engine_dir;

// The executable the status list and the engines look for, relative to the runtime
// subdirectory: "llama-server", "audiocpp_server", "python/bin/python3", "crispasr", "sd-cli".
std::string_view default_exe_name(EngineType t);

// root / runtime subdirectory / exe (exe may hold "/").
fs::path engine_exe_path(EngineType t, const fs::path& root, std::string_view exe);
// root / "_extract_tmp_{type}".
fs::path engine_extract_tmp_dir(const fs::path& root, EngineType t);

// Makes `llama_dir` a directory. A non-directory there (a legacy file, a symbolic link) is
// moved aside to ".llama_legacy_stash", the directory is made, and the file is moved inside as
// "llama"; a failure of that last move is only logged.
Status<> ensure_llama_subdir(const fs::path& llama_dir);

// Sets the permission bits of `p` to exactly 0755. A symbolic link is not followed: a link
// is refused (the installation resolves the executable inside its folder first).
Status<> set_executable_permission(const fs::path& p);

// Removes a directory tree with up to three tries, each failed try followed by a pause of
// 500 ms. `pause` performs the waits (tests pass a virtual one).
using BlockingPause = std::function<void(std::chrono::milliseconds)>;
void real_pause(std::chrono::milliseconds d);
Status<> remove_dir_all_retry(const fs::path& p, const BlockingPause& pause = real_pause);

// The buildNo recorded for the engine (for llama_cpp the legacy engineBuildNo as a fallback).
std::optional<std::int64_t> installed_build_no(const core::AppHandle& app, EngineType t);
// Writes (or removes) the engine's record, mirrored into the legacy keys for llama_cpp, and
// saves the configuration, all under the configuration lock.
void record_engine_version(const core::AppHandle& app, EngineType t, const EnginePackagePolicy& policy);
void record_engine_version(const core::AppHandle& app, EngineType t, const std::string& version,
                           std::int64_t build_no);
void clear_engine_version_record(const core::AppHandle& app, EngineType t);

// The configuration's engineDir is empty or equals default_bin_dir's text.
bool is_default_engine_dir(const core::AppHandle& app);

// Sorts an engine root into the current layout at start-up: when the root holds a file
// "llama-server" or a "llama" entry, the llama runtime files older versions kept at the root
// (and their downloaded archives) move into "llama". The user's own files stay. Gives true
// when anything moved. Does nothing while an engine operation holds EngineRootBusy.
bool sort_engine_root(const core::AppHandle& app, const fs::path& root);

struct AppLocal;

// Held by every engine package operation of an application for its duration; that application's
// start-up sort leaves the root alone while one is held.
class EngineRootBusy {
 public:
  explicit EngineRootBusy(const core::AppHandle& app);
  ~EngineRootBusy();
  EngineRootBusy(const EngineRootBusy&) = delete;
  EngineRootBusy& operator=(const EngineRootBusy&) = delete;
  static bool active(const core::AppHandle& app);

 private:
  std::shared_ptr<AppLocal> local_;
};

}  // namespace orvanta::engine_pkg
