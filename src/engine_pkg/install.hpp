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

// A policy the client takes: at most kMaxPackages archives; version, exeName and each file name
// at most kMaxPolicyTextBytes of UTF-8 without control characters; exeName a safe relative
// path, each file name a plain name.
Status<> check_policy(const EnginePackagePolicy& policy);

// Downloads every archive of the policy into the extraction folder `x` below `root` (made
// afresh), checks each (signature, then sha256) and unpacks it there, on the blocking pool.
// All archives together download at most package_size_cap() bytes and unpack to at most
// max_unpacked_bytes(). With `progress`, the downloads report on 0..88 and the unpacking as
// "extracting" 90 and 95. On failure the folder is removed before the error returns.
util::Task<Result<Unit>> unpack_policy(core::AppHandle app, EngineType t, EnginePackagePolicy policy, fs::path root,
                                       fs::path x, bool progress);

}  // namespace orvanta::engine_pkg
