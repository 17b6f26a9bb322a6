#pragma once
// Engine statuses, update, deletion and the automatic upgrade.
//
// For the model lifecycle: the node-offline step swaps AppState::engine_upgrade_deferred to
// false and, when it was true, starts check_and_upgrade_engine detached:
//
//   if (app.state->engine_upgrade_deferred.exchange(false))
//     util::spawn_detached(app.runtime->executor(), engine_pkg::check_and_upgrade_engine(app), "engine upgrade");
//
// check_and_upgrade_engine never fails; it reports through the log and "engine-upgraded". An
// engine that runs a model (an instance of its type in AppState::engines) is not touched: the
// pass sets engine_upgrade_deferred instead. apply_engine_upgrade does not look at the
// registry; callers that must not replace a running engine check engine_running first.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/shell.hpp"
#include "engine/types.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace orvanta::engine_pkg {

using engine::EngineType;

struct EngineStatus {
  std::string engineType;
  std::string displayName;
  bool installed = false;
  std::optional<std::string> version;
  std::optional<std::int64_t> buildNo;
  std::optional<std::string> latestVersion;
  std::optional<std::int64_t> latestBuildNo;
  std::string path;
  bool autoManaged = false;
  bool running = false;
  // Why an installed engine would be refused at its start (check_engine_executable's text).
  std::optional<std::string> refused;

  // The eleven keys in this order, null for an absent value.
  json::ordered_json to_json() const;
};

struct EngineStatusList {
  std::vector<EngineStatus> rows;
  json::ordered_json to_json() const;
};

// IPC `get_engine_statuses`: five rows in the engine type order; never fails (a policy that
// cannot be fetched leaves that row's latest values null).
util::Task<core::AppResult<EngineStatusList>> get_engine_statuses(core::AppHandle app);
// IPC `update_engine`: refused while a model of that engine is loaded; otherwise
// apply_engine_upgrade.
util::Task<core::AppResult<Unit>> update_engine(core::AppHandle app, std::string engine_type);
// IPC `delete_engine`: removes the runtime directory and the version record.
util::Task<core::AppResult<Unit>> delete_engine(core::AppHandle app, std::string engine_type);
// IPC `check_engine_update`: the whole automatic upgrade pass; never fails.
util::Task<core::AppResult<Unit>> check_engine_update(core::AppHandle app);

// Silent reinstall of one engine to the platform's current policy (no "download-progress";
// "engine-upgraded" on success). Holds the engine's lock for the whole run.
util::Task<Result<Unit>> apply_engine_upgrade(core::AppHandle app, EngineType t);

// The automatic upgrade pass over every engine type (see the header comment).
util::Task<void> check_and_upgrade_engine(core::AppHandle app);

}  // namespace orvanta::engine_pkg
