#pragma once
// Installation of an engine runtime from its package policy: download, unpack, place into the
// runtime subdirectory, make the executable runnable, let llama-server prove it starts, and
// record the installed version. The placement and the self-check are shared with the upgrade.
#include <chrono>
#include <filesystem>
#include <string>

#include "core/error.hpp"
#include "core/shell.hpp"
#include "engine/types.hpp"
#include "engine_pkg/layout.hpp"
#include "engine_pkg/policy.hpp"
#include "util/async.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace orvanta::engine_pkg {

namespace fs = std::filesystem;
using engine::EngineType;

inline constexpr std::string_view kEngineRunning = "该引擎有模型正在运行，请先卸载对应模型";

// IPC command `download_engine`: installs the engine type named by `engine_type` and gives the
// installed executable's full path. Progress and the final error go out as "download-progress".
util::Task<core::AppResult<std::string>> download_engine(core::AppHandle app, std::string engine_type);

// Moves the unpacked package in `extract_dir` into the engine's runtime directory under
// `root` and gives the executable's path (root / subdir / exeName). The executable must
// resolve inside the runtime directory.
Result<fs::path> place_package(EngineType t, const fs::path& extract_dir, const fs::path& root,
                               const EnginePackagePolicy& policy, const BlockingPause& pause = real_pause);

// Self-check: llama-server must answer "--version" with exit code 0 within the limit (30 s on
// the process clock); other engine types are not run. The program is checked as an engine
// start checks it (under the engine root `root`) before it runs. The child's output is
// discarded, and a child that overstays is killed and reaped.
util::Task<Result<Unit>> verify_installation(fs::path exe, EngineType t, fs::path root);
inline constexpr std::chrono::seconds kVersionCheckLimit{30};

// True when the engine registry holds an instance of this engine type.
bool engine_running(const core::AppHandle& app, EngineType t);

// One lock per engine type and application: an installation, an update and the automatic upgrade
// of the same engine never overlap (they share the partial downloads and the extraction directory).
util::AsyncMutex& engine_lock(const core::AppHandle& app, EngineType t);

// exeName and package file names must be plain relative names.
Status<> check_policy_names(const EnginePackagePolicy& policy);

}  // namespace orvanta::engine_pkg
